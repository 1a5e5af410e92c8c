/*
 * Opens a SQLite file with owner-only permissions and runs SQL on it through two move-only owners,
 * one for the connection and one for a compiled statement. A failed bind is remembered and
 * surfaces at the next step, so chained binds need no checks of their own. Batches without
 * parameters go through exec, which cuts the text into single statements. A connection shares one
 * fault record with the statements it makes, which lets a test fail a chosen prepare, step or
 * commit without a real disk error.
 */
#include "store/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace vn::store {

// Held by shared_ptr because statements may outlive the connection object, and the commit hook
// keeps its raw address: the record stays at one place on the heap while its owners move.
struct Faults {
    FaultPlan plan{FaultPlan::Op::step, 1};
    bool armed = false;
    bool fired = false;
    int seen = 0;
    const char* stepping = nullptr;  // the text of the statement being stepped, for the commit hook

    // Counts only operations of the planned kind whose text holds plan.sql. With nth 2, the first
    // match passes and the second fails; the third passes again unless from_then_on is set.
    bool hit(FaultPlan::Op op, std::string_view sql) {
        if (!armed || op != plan.op) return false;
        if (!plan.sql.empty() && sql.find(plan.sql) == std::string_view::npos) return false;
        ++seen;
        if (seen != plan.nth && !(plan.from_then_on && seen > plan.nth)) return false;
        fired = true;
        return true;
    }
};

namespace {

// A non-zero answer turns the commit into a rollback, which the engine reports as the step's failure.
int commit_fault(void* faults) {
    auto* f = static_cast<Faults*>(faults);
    return f->hit(FaultPlan::Op::commit, f->stepping ? f->stepping : "") ? 1 : 0;
}

// Takes group and other permissions off an existing file; a missing one is left missing. By path, never
// through a descriptor: closing one would drop the locks this process's connections hold on the file.
void owner_only(const char* path, bool follow) {
    // lstat sees a symbolic link itself, which is no regular file, so a link under a journal's
    // name is left alone; the database path may be a link, and then its target is changed.
    struct stat st {};
    if ((follow ? ::stat(path, &st) : ::lstat(path, &st)) != 0) return;
    if (S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) (void)::chmod(path, st.st_mode & 0700);
}

}  // namespace

Statement::~Statement() {
    // Finalizing reports the last step's error again; nothing to do with it here.
    if (stmt_) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), faults_(std::move(other.faults_)), bind_failed_(other.bind_failed_), last_(other.last_) {
    other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        if (stmt_) sqlite3_finalize(stmt_);
        db_ = other.db_;
        stmt_ = other.stmt_;
        faults_ = std::move(other.faults_);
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

namespace {

bool bind_blob_as(sqlite3_stmt* stmt, int index, ByteView data, sqlite3_destructor_type kind) {
    // A null pointer would bind NULL instead of an empty blob.
    static const std::uint8_t empty = 0;
    // A borrowed bind keeps the pointer after this function returns, which is why the byte is
    // static and not a local.
    const void* p = data.empty() ? &empty : data.data();
    return stmt && sqlite3_bind_blob64(stmt, index, p, data.size(), kind) == SQLITE_OK;
}

}  // namespace

Statement& Statement::bind_blob(int index, ByteView data) {
    if (!bind_blob_as(stmt_, index, data, SQLITE_TRANSIENT)) bind_failed_ = true;
    return *this;
}

Statement& Statement::bind_blob_borrowed(int index, ByteView data) {
    if (!bind_blob_as(stmt_, index, data, SQLITE_STATIC)) bind_failed_ = true;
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
    if (faults_ && faults_->armed) {
        const char* sql = sqlite3_sql(stmt_);
        if (faults_->hit(FaultPlan::Op::step, sql ? sql : "")) {
            last_ = SQLITE_IOERR;
            return Step::error;
        }
        // A commit calls the hook from inside sqlite3_step, and the hook has no other way to learn
        // the statement's text.
        faults_->stepping = sql;
        last_ = sqlite3_step(stmt_);
        faults_->stepping = nullptr;
    } else {
        last_ = sqlite3_step(stmt_);
    }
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

Status Statement::execute() {
    if (run()) return ok();
    return std::unexpected(failure());
}

void Statement::reset() {
    if (stmt_) sqlite3_reset(stmt_);
}

void Statement::reset_and_unbind() {
    if (!stmt_) return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    // A kept statement would otherwise refuse to step for ever after one failed bind.
    bind_failed_ = false;
}

// The codes can be compared because open turns extended codes on: a failed read gives 266 both
// from the step and from the connection, where a plain step result would be 10.
Error Statement::failure() const {
    if (bind_failed_) return engine_error("a value could not be bound");
    // The connection's message belongs to this failure only when its code is this one's (an injected
    // failure leaves the connection untouched).
    if (db_ && sqlite3_extended_errcode(db_) == last_) return engine_error(sqlite3_errmsg(db_));
    return engine_error(sqlite3_errstr(last_));
}

std::optional<std::string> Statement::text(int column) const {
    // The type is asked first, since sqlite3_column_text may convert the value and the type is
    // undefined after that. The length is asked after the text, so it counts UTF-8 bytes, embedded
    // NULs included.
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
    // The engine gives a null pointer for a zero-length blob; the empty result keeps that apart
    // from a NULL column, which gives none.
    if (!p || n <= 0) return Bytes{};
    auto* b = static_cast<const std::uint8_t*>(p);
    return Bytes(b, b + n);
}

std::optional<std::int64_t> Statement::integer(int column) const {
    if (!stmt_ || sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_int64(stmt_, column);
}

Result<Database> Database::open(const std::filesystem::path& path, std::optional<FaultPlan> fault) {
    std::string name = path.string();
    if (name.find('\0') != std::string::npos) return store_failure("path holds a NUL character");
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
#ifdef SQLITE_OPEN_EXRESCODE
    flags |= SQLITE_OPEN_EXRESCODE;
#endif
    // A new file is made owner-only first: SQLite gives its journal files the database file's mode. An
    // existing file, and the journal files an earlier run left, lose what group and others could do.
    if (int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
    owner_only(name.c_str(), true);
    owner_only((name + "-wal").c_str(), false);
    owner_only((name + "-shm").c_str(), false);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // sqlite3_open_v2 usually hands out a connection even when it fails; that one holds the
        // message and must be closed. With none, closing null does nothing.
        std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        return store_failure(text);
    }
    sqlite3_extended_result_codes(db, 1);
    Database out(db);
    if (fault) out.arm_fault(std::move(*fault));
    if (sqlite3_busy_timeout(db, 5000) != SQLITE_OK) return store_failure(out.error_text());
    // Writes reach the disk before a statement reports success, also in WAL mode; the schema has no
    // foreign keys today, but a later one must not run without them.
    if (auto s = out.exec("pragma synchronous=FULL; pragma foreign_keys=ON;"); !s) return store_failure(s.error().message);
    return out;
}

Database::Database(sqlite3* db) : db_(db), faults_(std::make_shared<Faults>()) {}

Database::~Database() {
    kept_.clear();  // finalized before the connection closes
    // A prepared statement may still be alive in a caller; close_v2 then puts off the real close
    // until the last one is finalized, where sqlite3_close would refuse.
    if (db_) sqlite3_close_v2(db_);
}

Database::Database(Database&& other) noexcept
    : db_(other.db_), faults_(std::move(other.faults_)), kept_(std::move(other.kept_)) {
    other.db_ = nullptr;
}

// The order matters: kept statements end before their connection, and the connection closes before
// faults_ is replaced, because its commit hook may still point at the old record.
Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        kept_.clear();
        if (db_) sqlite3_close_v2(db_);
        db_ = other.db_;
        faults_ = std::move(other.faults_);
        kept_ = std::move(other.kept_);
        other.db_ = nullptr;
    }
    return *this;
}

Result<Statement> Database::prepare(std::string_view sql) {
    if (!db_) return engine_failure("no connection");
    if (faults_ && faults_->hit(FaultPlan::Op::prepare, sql)) return engine_failure(sqlite3_errstr(SQLITE_IOERR));
    sqlite3_stmt* stmt = nullptr;
    // No tail is asked for: only the first statement of the text is compiled.
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        if (stmt) sqlite3_finalize(stmt);
        return engine_failure(error_text());
    }
    if (!stmt) return engine_failure("empty statement");
    return Statement(db_, stmt, faults_);
}

Result<Statement*> Database::kept(std::string_view sql) {
    // Matching is by exact text, in a plain scan. Two users of one text share one statement: a
    // second call resets it under the first.
    for (auto& [text, stmt] : kept_)
        if (text == sql) {
            stmt->reset_and_unbind();
            return stmt.get();
        }
    auto prepared = prepare(sql);
    if (!prepared) return std::unexpected(prepared.error());
    // The unique_ptr keeps the Statement's address fixed while the vector grows, so pointers
    // handed out earlier stay valid.
    kept_.emplace_back(std::string(sql), std::make_unique<Statement>(std::move(*prepared)));
    return kept_.back().second.get();
}

Status Database::exec(std::string_view sql) {
    if (!db_) return engine_failure("no connection");
    // One statement after the other through prepare and step, so that an armed fault reaches each.
    while (true) {
        std::size_t start = sql.find_first_not_of(" \t\r\n;");
        if (start == std::string_view::npos) return ok();
        sql.remove_prefix(start);
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
        if (rc != SQLITE_OK) {
            if (raw) sqlite3_finalize(raw);
            return engine_failure(error_text());
        }
        std::size_t used = tail ? static_cast<std::size_t>(tail - sql.data()) : sql.size();
        // Cut before the null test below, or a comment would be compiled again without end.
        sql.remove_prefix(std::min(used, sql.size()));
        if (!raw) continue;  // only a comment or white space
        if (faults_ && faults_->hit(FaultPlan::Op::prepare, sqlite3_sql(raw))) {
            sqlite3_finalize(raw);
            return engine_failure(sqlite3_errstr(SQLITE_IOERR));
        }
        Statement stmt(db_, raw, faults_);
        if (!stmt.run()) {
            int code = stmt.result_code();
            // The low byte is the primary code: 266 & 0xff is 10, SQLITE_IOERR. An injected step
            // failure never reached the connection, so its text comes from the code.
            return engine_failure((code & 0xff) == SQLITE_IOERR ? std::string(sqlite3_errstr(code)) : error_text());
        }
    }
}

void Database::arm_fault(FaultPlan plan) {
    if (!faults_) faults_ = std::make_shared<Faults>();
    faults_->plan = std::move(plan);
    faults_->armed = true;
    faults_->fired = false;
    faults_->seen = 0;
    if (db_) sqlite3_commit_hook(db_, commit_fault, faults_.get());
}

void Database::disarm_fault() {
    if (!faults_) return;
    // fired is kept, so fault_fired() still answers after the plan is disarmed.
    faults_->armed = false;
    if (db_) sqlite3_commit_hook(db_, nullptr, nullptr);
}

bool Database::fault_fired() const { return faults_ && faults_->fired; }

// The count belongs to the latest finished insert, update or delete, so it must be read before
// another write on this connection.
int Database::changes() const { return db_ ? sqlite3_changes(db_) : 0; }
std::string Database::error_text() const { return db_ ? sqlite3_errmsg(db_) : "no connection"; }
int Database::error_code() const { return db_ ? sqlite3_extended_errcode(db_) : SQLITE_MISUSE; }
bool Database::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

bool is_busy_code(int code) {
    // An extended code such as 261 (SQLITE_BUSY_RECOVERY) reduces to 5, SQLITE_BUSY.
    int primary = code & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

}  // namespace vn::store
