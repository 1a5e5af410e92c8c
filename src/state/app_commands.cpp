/*
 * Keeps one handler slot per route, builds the fixed JSON error answers and reads typed members
 * from a command's body. The slots are indexed directly by the route's enum value, so the enum and
 * the array size must change together. The readers give none for a missing member and leave the
 * choice of a default to the caller.
 */
#include "state/app_commands.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "state/json_answers.h"

namespace vn {

void AppCommandHandlers::install(AppRoute route, AppCommandHandler handler) {
    handlers_[static_cast<std::size_t>(route)] = std::move(handler);
}

const AppCommandHandler* AppCommandHandlers::find(AppRoute route) const {
    const auto& handler = handlers_[static_cast<std::size_t>(route)];
    // The pointer leads into the registry's own array: it must not outlive the registry, and a
    // later install for the route changes what it points to.
    return handler ? &handler : nullptr;
}

ApiResponse not_found_response() { return json_response_text(404, R"({"error":"not_found"})"); }
ApiResponse bad_request_response() { return json_response_text(400, R"({"error":"bad_request"})"); }
ApiResponse too_large_response() { return json_response_text(413, R"({"error":"too_large"})"); }

std::optional<std::string> member_text(const json& body, std::string_view name) { return json_string(body, name); }

std::optional<bool> member_flag(const json& body, std::string_view name) { return json_bool(body, name); }

std::optional<std::uint32_t> member_count(const json& body, std::string_view name) {
    auto it = body.find(name);
    if (it == body.end()) return std::nullopt;
    constexpr std::uint64_t kLargest = std::numeric_limits<std::uint32_t>::max();
    // Limited while still 64 bits wide: 4294967296 gives 4294967295, where a bare cast would give
    // 0.
    if (it->is_number_unsigned()) return static_cast<std::uint32_t>(std::min(it->get<std::uint64_t>(), kLargest));
    // Reached by values stored as signed, such as a count set from an int in code; -1 falls
    // through to none.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint32_t>(std::min(static_cast<std::uint64_t>(it->get<std::int64_t>()), kLargest));
    return std::nullopt;
}

std::optional<std::int64_t> member_id(const json& body, std::string_view name) {
    auto it = body.find(name);
    if (it == body.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        // Refused, not limited as a count is: 9223372036854775808 gives none, since a clamped
        // value would be a different id.
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
}

}  // namespace vn
