#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "history/history_store.h"

namespace hw::history {

// A statement prepared once and reset after each use; move-only. Bind positions count from 1.
// A failing step throws SqliteError carrying sqlite's result code.
class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, std::string_view sql);
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::string_view text);
  // True while a row is there to read; false when done.
  bool step();
  // Steps a statement that returns no rows, then resets it.
  void run();
  void reset();

  std::int64_t integer(int column) const;
  std::string text(int column) const;
  bool is_null(int column) const;
  int parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// A failure reported by SQLite: what() is its message, code() its extended result code.
class SqliteError : public HistoryError {
 public:
  SqliteError(int code, const std::string& message) : HistoryError(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// One connection, closed with the object; its statements are cached by their text and live
// as long as it does. One thread at a time.
class Connection {
 public:
  // Throws SqliteError when the file cannot be opened.
  Connection(const std::string& path, bool read_only);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* get() const { return db_; }
  // Runs statements that return nothing; throws SqliteError.
  void exec(const std::string& sql);
  // A single integer, from a statement returning one row of one column (PRAGMAs).
  std::int64_t integer(const std::string& sql);
  // The statement for this text, prepared on first use, reset for the caller.
  Statement& prepare(const std::string& sql);
  int changes() const { return sqlite3_changes(db_); }

 private:
  sqlite3* db_ = nullptr;
  std::map<std::string, Statement, std::less<>> statements_;
};

[[noreturn]] void throw_sqlite(sqlite3* db, int code);

}  // namespace hw::history
