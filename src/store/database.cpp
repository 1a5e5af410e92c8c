#include "store/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

namespace vn::store {

Statement::~Statement() {
    // Finalizing reports the last step's error again; nothing to do with it here.
    if (stmt_) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), bind_failed_(other.bind_failed_), last_(other.last_) {
    other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        if (stmt_) sqlite3_finalize(stmt_);
        db_ = other.db_;
        stmt_ = other.stmt_;
        bind_failed_ = other.bind_failed_;
        last_ = other.last_;
        other.stmt_ = nullptr;
    }
    return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
    if (!stmt_ || sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
        bind_failed_ = true;
    return *this;
}

Statement& Statement::bind_blob(int index, ByteView data) {
    // A null pointer would bind NULL instead of an empty blob.
    static const std::uint8_t empty = 0;
    const void* p = data.empty() ? &empty : data.data();
    if (!stmt_ || sqlite3_bind_blob64(stmt_, index, p, data.size(), SQLITE_TRANSIENT) != SQLITE_OK) bind_failed_ = true;
    return *this;
}

Statement& Statement::bind(int index, std::int64_t number) {
    if (!stmt_ || sqlite3_bind_int64(stmt_, index, number) != SQLITE_OK) bind_failed_ = true;
    return *this;
}

Statement& Statement::bind_null(int index) {
    if (!stmt_ || sqlite3_bind_null(stmt_, index) != SQLITE_OK) bind_failed_ = true;
    return *this;
}

Step Statement::step() {
    if (!stmt_ || bind_failed_) {
        last_ = SQLITE_MISUSE;
        return Step::error;
    }
    last_ = sqlite3_step(stmt_);
    if (last_ == SQLITE_ROW) return Step::row;
    if (last_ == SQLITE_DONE) return Step::done;
    return Step::error;
}

bool Statement::run() {
    for (;;) {
        switch (step()) {
            case Step::row: continue;
            case Step::done: return true;
            case Step::error: return false;
        }
    }
}

std::optional<std::string> Statement::text(int column) const {
    if (!stmt_ || sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::nullopt;
    const unsigned char* p = sqlite3_column_text(stmt_, column);
    int n = sqlite3_column_bytes(stmt_, column);
    if (!p) return std::string();
    return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

std::optional<Bytes> Statement::blob(int column) const {
    if (!stmt_) return std::nullopt;
    int type = sqlite3_column_type(stmt_, column);
    if (type != SQLITE_BLOB && type != SQLITE_TEXT) return std::nullopt;
    const void* p = type == SQLITE_BLOB ? sqlite3_column_blob(stmt_, column)
                                        : static_cast<const void*>(sqlite3_column_text(stmt_, column));
    int n = sqlite3_column_bytes(stmt_, column);
    if (!p || n <= 0) return Bytes{};
    auto* b = static_cast<const std::uint8_t*>(p);
    return Bytes(b, b + n);
}

std::optional<std::int64_t> Statement::integer(int column) const {
    if (!stmt_ || sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_int64(stmt_, column);
}

Result<Database> Database::open(const std::filesystem::path& path) {
    std::string name = path.string();
    if (name.find('\0') != std::string::npos) return fail("Speicher", "path holds a NUL character");
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
#ifdef SQLITE_OPEN_EXRESCODE
    flags |= SQLITE_OPEN_EXRESCODE;
#endif
    // A new file is made owner-only first: SQLite gives its journal files the database file's mode.
    // An existing file is left as it is.
    if (int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        return fail("Speicher", text);
    }
    sqlite3_extended_result_codes(db, 1);
    Database out(db);
    if (sqlite3_busy_timeout(db, 5000) != SQLITE_OK) return fail("Speicher", out.error_text());
    // Writes reach the disk before a statement reports success, also in WAL mode; the schema has no
    // foreign keys today, but a later one must not run without them.
    if (auto s = out.exec("pragma synchronous=FULL; pragma foreign_keys=ON;"); !s) return fail("Speicher", s.error().message);
    return out;
}

Database::~Database() {
    if (db_) sqlite3_close_v2(db_);
}

Database::Database(Database&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        if (db_) sqlite3_close_v2(db_);
        db_ = other.db_;
        other.db_ = nullptr;
    }
    return *this;
}

Result<Statement> Database::prepare(std::string_view sql) {
    if (!db_) return fail("sqlite", "no connection");
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        if (stmt) sqlite3_finalize(stmt);
        return fail("sqlite", error_text());
    }
    if (!stmt) return fail("sqlite", "empty statement");
    return Statement(db_, stmt);
}

Status Database::exec(std::string_view sql) {
    if (!db_) return fail("sqlite", "no connection");
    std::string text(sql);
    char* message = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        std::string error = message ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        return fail("sqlite", error);
    }
    return ok();
}

std::int64_t Database::last_insert_rowid() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }
int Database::changes() const { return db_ ? sqlite3_changes(db_) : 0; }
std::string Database::error_text() const { return db_ ? sqlite3_errmsg(db_) : "no connection"; }
int Database::error_code() const { return db_ ? sqlite3_extended_errcode(db_) : SQLITE_MISUSE; }

bool is_busy_code(int code) {
    int primary = code & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

}  // namespace vn::store
