#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"

namespace hw::web {

// The service's metrics page, answered by the command hook for GET and HEAD alike.
inline constexpr std::string_view kMetricsPath = "/metrics";
// The history pages and their API, which answer GET and HEAD alike as the metrics page does.
inline constexpr std::string_view kHistoryPaths[] = {"/history", "/station", "/api/history",
                                                     "/api/events"};

// One request as the handlers see it.
struct WebRequest {
  std::string method;     // "GET", "HEAD", "POST", ...
  std::string path;       // percent-decoded once, without the query
  std::string target;     // the request target as received (path and query, undecoded)
  std::string client_ip;  // dotted IPv4 or IPv6 text
  std::string accept;     // the Accept header's value; empty when none was sent
  std::vector<std::pair<std::string, std::string>> params;  // query parameters, decoded, in order
  // From "Range: bytes=S-E": S is the text between "=" and "-", E the text after "-" up to a
  // blank; a missing or malformed number counts 0.
  std::uint64_t range_start = 0;
  std::uint64_t range_end = 0;
  bool has_range = false;
  // Header values the server's access rules read, as received; empty when absent.
  std::string host;
  bool has_host = false;
  std::string origin;
  std::string referer;
  std::string sec_fetch_site;
  std::string authorization;
};

// One answer.
struct WebResponse {
  unsigned status = 200;
  std::string reason;  // status text; "" = the standard one
  std::string content_type = "text/html";
  std::string body;  // or shared_body, or the file below
  // A body kept for other answers too; sent in place of body when set.
  std::shared_ptr<const std::string> shared_body;
  // An open file whose file_bytes bytes from file_offset are the body, read in pieces as they
  // are sent; shared only so that a response stays copyable. With head_only, file_bytes is
  // still the announced length.
  std::shared_ptr<platform::UniqueFd> file;
  std::uint64_t file_offset = 0;
  std::uint64_t file_bytes = 0;
  // A body made a piece at a time as the client takes it, for answers too long to hold whole:
  // each call puts the next piece in chunk (cleared before) and returns true, or returns false
  // at the end. Sent chunked to HTTP/1.1, up to a close to HTTP/1.0; the send timeout applies
  // to each piece. Called on one of the server's threads at a time, never after the connection
  // ends; a throw cuts the answer short (no last chunk) and closes the connection. Not called
  // with head_only. Takes precedence over the other bodies.
  std::function<bool(std::string& chunk)> stream;
  std::vector<std::pair<std::string, std::string>> headers;  // extra header lines
  bool answered = false;                                     // set by whoever produced this answer
  bool head_only = false;                                    // write the header only (HEAD)
};

// The command hook: called for a GET/POST the file server left unanswered; it sets *response
// and answered = true. Called on the server's threads, several at once.
using CommandHook = std::function<void(const WebRequest&, WebResponse&)>;
using LogHook = std::function<void(std::string_view)>;

// A request that fails: the server answers 500 with what() as the body.
class RequestFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text with & < > and " written as character references, for page text and attributes.
std::string escape_html(std::string_view text);

// The content type for a file name, from its lower-cased extension;
// "application/octet-stream" when the extension is not known.
std::string mime_type(std::string_view file_name);

// The files the pages use beside the default document; nothing else of the document root is
// served. The program directory also holds the configuration, the log and the scripts, which
// are shown only through their pages ("/config" masked, "/log").
inline constexpr std::string_view kPageAssets[] = {"style.xsl", "style.css", "bar.js"};

// Serves the default document and the page assets out of one directory. Holds no state per
// request: any thread, several at once.
class FileServer {
 public:
  // document_root is the directory the files lie in; default_document the file name (relative
  // to it) served for "/" and under its own name, "" for none.
  FileServer(std::string document_root, std::string default_document);

  // Answers a GET, POST or HEAD from the files, or leaves it to command (when set). A request
  // of "/" that prefers HTML (prefers_html), and any of kMetricsPath or kHistoryPaths, goes to
  // command, when set, before any file. Writes its lines to log (when set). Only a path that is "/"
  // and the name of a served file, exactly, opens a file, and only one inside the document root (a
  // symbolic link pointing elsewhere counts as a missing file); any other path goes to command
  // as a missing file would, and a HEAD of it fails. A range is answered from the open file,
  // never read whole. Throws RequestFailed (or what command throws) when the request fails.
  void HandleGet(const WebRequest& request, WebResponse& response, const CommandHook& command,
                 const LogHook& log) const;

  const std::string& document_root() const { return document_root_; }
  const std::string& default_document() const { return default_document_; }

 private:
  // Whether local, resolved with every symbolic link, lies inside the document root.
  bool is_confined(const std::filesystem::path& local) const;

  const std::string document_root_;
  const std::string default_document_;
  // The document root with every symbolic link resolved.
  const std::filesystem::path canonical_root_;
};

}  // namespace hw::web
