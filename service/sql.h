// What the share store needs of a SQL database: one statement with
// positional parameters ($1, $2, ...; bound as values, never written into the
// text) and its rows. SQLite (sqlite_db.h) and PostgreSQL (pg_pool.h) stand
// behind it, so each statement is written once, in the SQL both understand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"

namespace ottersend::service {

class SqlDb {
 public:
  using Param = std::variant<std::string, int64_t>;

  // A statement's rows, each value as text (none for NULL), and how many
  // rows a data-changing statement touched.
  struct Rows {
    std::vector<std::vector<std::optional<std::string>>> Values;
    int64_t Changed = 0;

    size_t size() const { return Values.size(); }
    bool Null(size_t row, size_t col) const { return !Values[row][col]; }
    std::string Text(size_t row, size_t col) const { return Values[row][col].value_or(""); }
    int64_t Int(size_t row, size_t col) const;
  };

  virtual ~SqlDb() = default;
  // Runs one statement; safe from several threads at once. The error is
  // the database's own message.
  virtual Result<Rows> Exec(const std::string& sql, const std::vector<Param>& params = {}) = 0;
};

}  // namespace ottersend::service
