#include "web/file_server.h"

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

// The name of the served file that path names exactly ("/" and the name), or "" for any
// other path: letter case, separators, dot segments and encoded bytes all make another path.
std::string served_name(std::string_view path, const std::string& default_document) {
  if (!path.starts_with('/')) return {};
  const std::string_view name = path.substr(1);
  if (!default_document.empty() && name == default_document) return default_document;
  for (const std::string_view asset : kPageAssets) {
    if (name == asset) return std::string(asset);
  }
  return {};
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

fs::path canonical_or_absolute(const std::string& root) {
  std::error_code error;
  fs::path canonical = fs::weakly_canonical(root, error);
  if (error) return fs::absolute(root, error).lexically_normal();
  return canonical;
}

}  // namespace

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
  const bool made_page = (request.path == "/" && prefers_html(request.accept)) ||
                         request.path == kMetricsPath ||
                         std::find(std::begin(kHistoryPaths), std::end(kHistoryPaths),
                                   request.path) != std::end(kHistoryPaths);
  if (command && made_page) {
    command(request, response);
    return;
  }
  if (request.path == "/" && !default_document_.empty()) {
    const std::string local = document_root_ + "/" + default_document_;
    answer_with_file(response, open_file(local, default_document_), default_document_, is_head);
    // The same path answers a browser with a page: a cache must ask again with its Accept.
    if (command) response.headers.emplace_back("Vary", "Accept");
    return;
  }
  // A path with a raw blank cannot reach here: the HTTP parser refuses such a request line.
  const std::string& path = request.path;
  if (log) log("Client: " + request.client_ip + " [" + request.method + "] " + path);
  if (path.empty() || path.front() != '/') throw RequestFailed("invalid request: " + path);

  const std::string name = served_name(path, default_document_);
  const std::string local = document_root_ + "/" + name;
  if (!name.empty() && is_confined(local)) {
    if (is_head) {
      answer_with_file(response, open_file(local, path), name, /*head_only=*/true);
      return;
    }
    if (log) log("Server : Returning " + path);
    if (request.range_end == 0) {
      try {
        answer_with_file(response, open_file(local, path), name, /*head_only=*/false);
      } catch (const RequestFailed& failure) {
        // Treated as a missing file: the command hook or the 404 answers.
        if (log) log(failure.what());
      }
    } else {
      OpenFile file = open_file(local, path);
      const std::uint64_t size = file.size_bytes;
      const std::uint64_t first = request.range_start;
      if (size == 0 || first > std::min(request.range_end, size - 1)) {
        throw RequestFailed("Range start " + std::to_string(first) + " lies beyond the end of \"" +
                            path + "\" (" + std::to_string(size) + " bytes)");
      }
      const std::uint64_t last = std::min(request.range_end, size - 1);
      answer_with_file(response, std::move(file), name, /*head_only=*/false);
      response.file_offset = first;
      response.file_bytes = last - first + 1;
      response.headers.clear();
      response.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                         std::to_string(last) + "/" +
                                                         std::to_string(size));
      response.status = 206;
    }
  } else if (is_head) {
    // Only files have a length to announce; the pages answer GET.
    throw RequestFailed("Cannot open file \"" + path + "\": not a served file");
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
