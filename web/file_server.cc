#include "web/file_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "web/station_page.h"

namespace hw::web {
namespace {

namespace fs = std::filesystem;

struct Mime {
  std::string_view extension;
  std::string_view type;
};

// The types the pages and the files of the program directory need.
constexpr Mime kMimeTable[] = {
    {".xml", "text/xml"},       {".xsl", "text/xsl"},      {".css", "text/css"},
    {".js", "text/javascript"}, {".html", "text/html"},    {".htm", "text/html"},
    {".txt", "text/plain"},     {".ini", "text/plain"},    {".png", "image/png"},
    {".ico", "image/x-icon"},   {".svg", "image/svg+xml"}, {".json", "application/json"},
};

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Both separators count, so that "..\" cannot climb either.
bool has_dot_dot_segment(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// A second separator right after the leading "/" would name a path from the file system's
// root, and a NUL byte would cut the name short at the system call.
bool is_safe_path(std::string_view path) {
  if (path.size() > 1 && is_separator(path[1])) return false;
  if (path.find('\0') != std::string_view::npos) return false;
  return !has_dot_dot_segment(path);
}

// The document root, "/", then the path, with "\" as a separator too and runs of separators
// collapsed to one.
std::string local_path(const std::string& root, std::string_view path) {
  std::string local = root;
  local += '/';
  for (const char c : path) {
    const char mapped = is_separator(c) ? '/' : c;
    if (mapped == '/' && !local.empty() && local.back() == '/') continue;
    local += mapped;
  }
  return local;
}

bool ends_with_separator(std::string_view path) {
  return !path.empty() && is_separator(path.back());
}

bool is_regular_file(const std::string& local) {
  struct stat status {};
  return stat(local.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool is_directory(const std::string& local) {
  struct stat status {};
  return stat(local.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

struct OpenFile {
  std::shared_ptr<platform::UniqueFd> fd;
  std::uint64_t size_bytes = 0;
};

// The file as the whole answer, typed by its name; with head_only its header alone.
void answer_with_file(WebResponse& response, OpenFile file, std::string_view name, bool head_only) {
  response.content_type = mime_type(name);
  response.file = std::move(file.fd);
  response.file_bytes = file.size_bytes;
  response.head_only = head_only;
  response.answered = true;
}

// Opens a regular file for reading. O_NONBLOCK keeps a FIFO planted in the directory from
// blocking the server's thread; the type check then refuses it.
OpenFile open_file(const std::string& local, std::string_view path) {
  auto fd = std::make_shared<platform::UniqueFd>(
      open(local.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  int error = errno;
  struct stat status {};
  if (fd->get() >= 0) {
    if (fstat(fd->get(), &status) != 0) {
      error = errno;
    } else if (!S_ISREG(status.st_mode)) {
      error = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    } else {
      return {std::move(fd), static_cast<std::uint64_t>(status.st_size)};
    }
  }
  throw RequestFailed("Cannot open file \"" + std::string(path) + "\": " + std::strerror(error));
}

// Bytes first..last of the file, both included.
std::string read_range(int fd, std::uint64_t first, std::uint64_t last, std::string_view path) {
  std::string bytes(last - first + 1, '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(first + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      throw RequestFailed("Cannot read file \"" + std::string(path) +
                          "\": " + std::strerror(errno));
    }
    // The file shrank since its size was read.
    if (n == 0) throw RequestFailed("Cannot read file \"" + std::string(path) + "\": short file");
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

fs::path canonical_or_absolute(const std::string& root) {
  std::error_code error;
  fs::path canonical = fs::weakly_canonical(root, error);
  if (error) return fs::absolute(root, error).lexically_normal();
  return canonical;
}

}  // namespace

std::string EncodeHref(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string href;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x80 || std::strchr(" #%*+<>", c) != nullptr) {
      href += '%';
      href += kHex[byte >> 4];
      href += kHex[byte & 0x0F];
    } else {
      href += c;
    }
  }
  return href;
}

std::string escape_html(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::string mime_type(std::string_view file_name) {
  const std::size_t slash = file_name.find_last_of("/\\");
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  const std::size_t dot = file_name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string extension(file_name.substr(dot));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const Mime& mime : kMimeTable) {
      if (mime.extension == extension) return std::string(mime.type);
    }
  }
  return "application/octet-stream";
}

std::string directory_listing(const fs::path& directory) {
  std::string listing;
  DIR* stream = opendir(directory.c_str());
  if (stream == nullptr) return listing;
  while (const dirent* entry = readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name.starts_with('.') && name != "." && name != "..") continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      // Some file systems leave the type to a stat of the entry itself, not of a link's target.
      struct stat status {};
      if (fstatat(dirfd(stream), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    // The double quote is encoded too, so a name cannot close the attribute.
    std::string href = EncodeHref(name);
    for (std::size_t at = href.find('"'); at != std::string::npos; at = href.find('"', at)) {
      href.replace(at, 1, "%22");
    }
    if (type == DT_DIR) {
      listing += "<a href=\"" + href + "/\">" + escape_html(name) + "/</a><br>";
    } else if (type == DT_REG) {
      listing += "<a href=\"" + href + "\">" + escape_html(name) + "</a><br>";
    }
  }
  closedir(stream);
  return listing;
}

FileServer::FileServer(std::string document_root, std::string default_document)
    : document_root_(std::move(document_root)),
      default_document_(std::move(default_document)),
      canonical_root_(canonical_or_absolute(document_root_)) {}

bool FileServer::is_confined(const fs::path& local) const {
  std::error_code error;
  const fs::path resolved = fs::weakly_canonical(local, error);
  if (error) return false;
  // Component by component, so that "/srv/hw2" is not taken for a part of "/srv/hw".
  auto root = canonical_root_.begin();
  auto part = resolved.begin();
  for (; root != canonical_root_.end(); ++root, ++part) {
    if (root->empty()) continue;  // the empty last element of a root ending in "/"
    if (part == resolved.end() || *part != *root) return false;
  }
  return true;
}

void FileServer::HandleGet(const WebRequest& request, WebResponse& response,
                           const CommandHook& command, const LogHook& log) const {
  const bool is_head = request.method == "HEAD";
  // Pages the service makes; a file of the same name in the document root never shadows them.
  if (command &&
      ((request.path == "/" && prefers_html(request.accept)) || request.path == kMetricsPath)) {
    command(request, response);
    return;
  }
  if (request.path == "/" && !default_document_.empty()) {
    const std::string local = local_path(document_root_, default_document_);
    answer_with_file(response, open_file(local, default_document_), default_document_, is_head);
    // The same path answers a browser with a page: a cache must ask again with its Accept.
    if (command) response.headers.emplace_back("Vary", "Accept");
    return;
  }
  // A path with a raw blank cannot reach here: the HTTP parser refuses such a request line.
  std::string path = request.path;
  if (log) log("Client: " + request.client_ip + " [" + request.method + "] " + path);
  if (path.empty() || path.front() != '/') throw RequestFailed("invalid request: " + path);

  if (const std::string local = local_path(document_root_, path);
      is_safe_path(path) && is_confined(local)) {
    // No redirect: the client resolves the listing's relative links against the path it asked
    // for, so the listing is the same with or without the slash.
    if (is_directory(local) && !ends_with_separator(path)) path += '/';
    if (is_head) {
      answer_with_file(response, open_file(local, path), local, /*head_only=*/true);
      return;
    }
    if (ends_with_separator(path)) {
      response.body = directory_listing(local);
    } else if (is_regular_file(local)) {
      if (log) log("Server : Returning " + path);
      if (request.range_end == 0) {
        try {
          answer_with_file(response, open_file(local, path), local, /*head_only=*/false);
        } catch (const RequestFailed& failure) {
          // Treated as a missing file: the command hook or the 404 answers.
          if (log) log(failure.what());
        }
      } else {
        OpenFile file = open_file(local, path);
        const std::uint64_t size = file.size_bytes;
        const std::uint64_t first = request.range_start;
        if (size == 0 || first > std::min(request.range_end, size - 1)) {
          throw RequestFailed("Range start " + std::to_string(first) +
                              " lies beyond the end of \"" + path + "\" (" + std::to_string(size) +
                              " bytes)");
        }
        const std::uint64_t last = std::min(request.range_end, size - 1);
        response.body = read_range(file.fd->get(), first, last, path);
        response.content_type = mime_type(local);
        response.headers.clear();
        response.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                           std::to_string(last) + "/" +
                                                           std::to_string(size));
        response.status = 206;
      }
    }
  }

  if (response.file || !response.body.empty()) {
    response.answered = true;
    return;
  }
  if (!command) {
    response.status = 404;
    response.reason = "Document not found";
    response.body = "The document requested is not availabe.";
    response.answered = true;
    return;
  }
  command(request, response);
}

}  // namespace hw::web
