/*
 * Gathers the routing facts of a JMAP body while scan_json walks it once, keeping a depth count
 * and a few flags in place of a tree. Every opening container and every scalar passes through
 * value(), which files it by its depth; every closing one passes through close(), which ends the
 * level it opened. A call is judged as a whole when its list closes. The scan's own verdicts are
 * added last, after the facts of an unreadable body are dropped.
 */
#include "api/jmap_batch.h"

#include "common/json.h"
#include "store/response_cache.h"

namespace vn {

bool is_private_account_id(std::string_view id) { return id.starts_with("ext:"); }

namespace {

// Follows the batch's members (depth 1: containers open around them), its calls (2), each call's
// elements (3), a call's arguments (4) and their "ids" (5); everything else is passed over. A member
// named twice makes the body refused, so which of the two counts here does not matter.
class BatchVisitor : public JsonVisitor {
public:
    explicit BatchVisitor(JmapBatch& batch) : out_(batch) {}

    void open_object() override {
        // Filed at the parent's depth before the count grows: in {"calls":[["Email/get",{}]]} the
        // outer list is a value at depth 1, the call at depth 2, its name and arguments at depth
        // 3.
        value(Kind::object);
        ++depth_;
    }
    void open_array() override {
        value(Kind::array);
        ++depth_;
    }
    void close_object() override { close(); }
    void close_array() override { close(); }
    void key(std::string_view name) override {
        if (depth_ == 1) member_ = name == "accountId" ? Member::account : name == "calls" ? Member::calls : Member::other;
        // Depth 4 also lies inside a call's other elements; args_open_ admits only the names in
        // its second one.
        if (depth_ == 4 && args_open_)
            arg_ = name == "accountId"             ? Arg::account
                   : name == "fetchHTMLBodyValues" ? Arg::fetch_html
                   : name == "fetchAllBodyValues"  ? Arg::fetch_all
                   : name == "ids"                 ? Arg::ids
                                                   : Arg::other;
    }
    void string(std::string_view text) override { value(Kind::string, text); }
    void boolean(bool b) override { value(Kind::boolean, {}, b); }
    void other() override { value(Kind::other); }

private:
    enum class Kind { object, array, string, boolean, other };
    enum class Member { other, account, calls };
    enum class Arg { other, account, fetch_html, fetch_all, ids };
    // What one call says, gathered as its elements pass.
    struct Call {
        std::size_t elements = 0;
        bool named = false, read = false, email_get = false, args_object = false;
        std::optional<std::string> account;
        std::optional<bool> fetch_html, fetch_all;
        bool ids_list = false;
        std::size_t ids = 0;
        bool first_id_text = false;
        std::string first_id;
    };

    void value(Kind kind, std::string_view text = {}, bool b = false) {
        const bool is_text = kind == Kind::string;
        if (depth_ == 0) {
            out_.object = kind == Kind::object;
        } else if (depth_ == 1 && out_.object) {
            if (member_ == Member::account) out_.account_id = is_text ? std::optional<std::string>(text) : std::nullopt;
            if (member_ == Member::calls) {
                calls_open_ = kind == Kind::array;
                // Starts true for a list and is taken back by a call that is no list or no read,
                // or by close() when the list was empty.
                out_.all_reads = calls_open_;
                calls_ = 0;
            }
        } else if (depth_ == 2 && calls_open_) {
            ++calls_;
            call_open_ = kind == Kind::array;
            if (call_open_) call_ = Call{};
            else out_.all_reads = false;  // a call that is not a list
        } else if (depth_ == 3 && call_open_) {
            const std::size_t at = call_.elements++;
            if (at == 0 && is_text) {
                call_.named = true;
                call_.read = store::is_jmap_read_method(text);
                call_.email_get = text == "Email/get";
            }
            // Only an object in second place counts as arguments; without it the members below are
            // ignored.
            if (at == 1 && kind == Kind::object) args_open_ = call_.args_object = true;
        } else if (depth_ == 4 && args_open_) {
            if (arg_ == Arg::account) call_.account = is_text ? std::optional<std::string>(text) : std::nullopt;
            const auto flag = kind == Kind::boolean ? std::optional<bool>(b) : std::nullopt;
            if (arg_ == Arg::fetch_html) call_.fetch_html = flag;
            if (arg_ == Arg::fetch_all) call_.fetch_all = flag;
            if (arg_ == Arg::ids) {
                ids_open_ = call_.ids_list = kind == Kind::array;
                call_.ids = 0;
            }
        } else if (depth_ == 5 && ids_open_) {
            // Counts every id but keeps only the first: ["a","b"] leaves ids at 2 and first_id
            // "a", which end_call() then passes over.
            if (call_.ids++ == 0) {
                call_.first_id_text = is_text;
                if (is_text) call_.first_id = std::string(text);
            }
        }
    }

    // The container that ends stood as a value at the depth it leaves.
    void close() {
        // Lowered first, so the depth compared below is the one at which value() saw this
        // container open.
        --depth_;
        if (depth_ == 4 && ids_open_) {
            ids_open_ = false;
        } else if (depth_ == 3 && args_open_) {
            args_open_ = false;
        } else if (depth_ == 2 && call_open_) {
            call_open_ = false;
            // Judged only now, because the arguments may come in any order and the number of
            // elements is known only at the end.
            end_call();
        } else if (depth_ == 1 && calls_open_) {
            calls_open_ = false;
            if (calls_ == 0) out_.all_reads = false;
        }
    }

    void end_call() {
        if (call_.elements == 0 || !call_.named || !call_.read) out_.all_reads = false;
        if (call_.elements >= 2 && call_.account && is_private_account_id(*call_.account)) out_.private_call_account = true;
        if (template_settled_ || !call_.named || !call_.email_get) return;
        if (call_.elements < 2) {
            template_settled_ = true;
            return;
        }
        // A flag that is absent or no boolean is an empty optional, which differs from true just
        // as false does.
        if (call_.fetch_html != true && call_.fetch_all != true) return;
        if (!call_.ids_list) {
            template_settled_ = true;
            return;
        }
        // No id or several leave the search open: after a fetch of ["a","b"], a later one of ["c"]
        // still gives "c".
        if (call_.ids != 1) return;
        template_settled_ = true;
        if (call_.first_id_text) out_.full_fetch_id = std::move(call_.first_id);
    }

    JmapBatch& out_;
    int depth_ = 0;
    Member member_ = Member::other;
    Arg arg_ = Arg::other;
    // These nest: each is set only while the one before it is set, and cleared when its own
    // container closes.
    bool calls_open_ = false, call_open_ = false, args_open_ = false, ids_open_ = false;
    std::size_t calls_ = 0;
    Call call_;
    // Once set, it holds for the rest of the batch, so later calls cannot supply an id.
    bool template_settled_ = false;
};

}  // namespace

JmapBatch read_jmap_batch(ByteView body) {
    JmapBatch batch;
    BatchVisitor visitor(batch);
    JsonScan scan = scan_json(body, visitor);
    // Done before the scan's flags are copied, or the reset would clear them too.
    if (!scan.readable) batch = JmapBatch{};  // what a broken text said before it broke says nothing
    batch.readable = scan.readable;
    batch.duplicate_members = scan.duplicate_members;
    batch.over_bound = scan.over_bound;
    return batch;
}

}  // namespace vn
