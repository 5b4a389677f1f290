/*
 * Wraps the SQLite C API so that every failing result becomes a SqliteError. Connection opens the
 * file read-only or read-write-create, turns on extended result codes, and caches one prepared
 * Statement per SQL text, handing it back reset. Statement binds, steps and reads columns; run
 * steps to the end and resets, and a failing step resets the statement before throwing. Statement
 * references stay valid only while their Connection lives, and preparing the same SQL again resets
 * a statement another caller may still be reading.
 */
#include "history/sqlite_db.h"

#include <utility>

namespace hw::history {

void throw_sqlite(sqlite3* db, int code) {
  // The connection's message names the cause ("database or disk is full"); without a
  // connection, the code's own text does.
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  // A null message falls back to the code's own text.
  throw SqliteError(code, message != nullptr ? message : sqlite3_errstr(code));
}

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  // The persistent flag suits statements cached for the connection's life; passing the size means
  // the SQL need not be terminated.
  const int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
  if (rc != SQLITE_OK) throw_sqlite(db, rc);
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The moved-from statement keeps nulls, and finalizing a null statement does nothing, so its
    // destructor is harmless.
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) throw_sqlite(db_, rc);
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  const int rc =
      sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) throw_sqlite(db_, rc);
  return *this;
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The statement is reset so that the next use starts clean; the error stays readable on the
  // connection until then.
  const int code = sqlite3_extended_errcode(db_);
  std::string message = sqlite3_errmsg(db_);
  sqlite3_reset(stmt_);
  // The extended code is preferred; the step's own code is used when the connection reports none.
  throw SqliteError(code != SQLITE_OK ? code : rc, message);
}

void Statement::run() {
  // Rows are discarded; run is for statements whose result is not read.
  while (step()) {
  }
  reset();
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  // Clearing sets every parameter to NULL, so a reused statement never keeps an earlier call's
  // values.
  sqlite3_clear_bindings(stmt_);
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::text(int column) const {
  const auto* bytes = sqlite3_column_text(stmt_, column);
  // A NULL column reads as empty text; is_null tells the two apart.
  if (bytes == nullptr) return {};
  return {reinterpret_cast<const char*>(bytes),
          static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

Connection::Connection(const std::string& path, bool read_only) {
  const int flags = read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // With SQLITE_OPEN_NOMUTEX the connection does no locking of its own, so one thread at a time
  // must use it.
  const int rc = sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    // A failed open may still return a handle, which is closed here; closing a null handle does
    // nothing.
    sqlite3_close(db_);
    throw SqliteError(rc, message);
  }
  sqlite3_extended_result_codes(db_, 1);
}

Connection::~Connection() {
  // Statements first: a connection with statements left does not close.
  statements_.clear();
  sqlite3_close(db_);
}

void Connection::exec(const std::string& sql) {
  char* error = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    std::string message = error != nullptr ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    throw SqliteError(sqlite3_extended_errcode(db_), message);
  }
}

std::int64_t Connection::integer(const std::string& sql) {
  Statement& statement = prepare(sql);
  // No row gives 0, the same as a row holding 0.
  const std::int64_t value = statement.step() ? statement.integer(0) : 0;
  statement.reset();
  return value;
}

Statement& Connection::prepare(const std::string& sql) {
  auto found = statements_.find(sql);
  // Each SQL text is prepared once per connection and kept for its lifetime.
  if (found == statements_.end()) found = statements_.emplace(sql, Statement(db_, sql)).first;
  // The reset restarts a statement left mid-read by an earlier caller and clears its bindings.
  found->second.reset();
  return found->second;
}

}  // namespace hw::history
