// A private JMAP batch's own work beside the way it was done before: 400 back-references into one
// 4 MiB answer, the recipient list of a message with 10000 header recipients, and the thread id of such a
// message just created. Each benchmark runs
// the earlier way (baseline) and the current one in turn, A B B A, and reports the median time and the
// median peak of heap bytes each side holds beyond what was there when it began.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "bridge/private_changes.h"
#include "bridge/private_email.h"
#include "bridge/private_jmap.h"
#include "bridge/private_submission.h"
#include "common/ascii.h"
#include "common/encoding.h"
#include "common/json.h"
#include "counted_heap.h"
#include "mime/mime_message.h"

namespace {

using namespace vn;
using vn::bench::abba;

// The earlier resolution: the referred answer copied whole, then narrowed by the path.
json baseline_resolve(const json& reference, const json& responses) {
    json result_of = reference.is_object() ? reference.value("resultOf", json()) : json();
    std::string path = reference.is_object() ? json_string(reference, "path").value_or("") : "";
    const json* found = nullptr;
    for (const auto& response : responses)
        if (response.is_array() && response.size() >= 3 && response[2] == result_of) {
            found = &response;
            break;
        }
    if (!found) return json::array();
    std::vector<json> values{(*found)[1]};
    std::string_view rest = path;
    while (rest.starts_with('/')) rest.remove_prefix(1);
    bool starred = false;
    while (true) {
        auto cut = rest.find('/');
        std::string segment(rest.substr(0, cut));
        std::vector<json> next;
        if (segment == "*") {
            starred = true;
            for (auto& v : values)
                if (v.is_array())
                    for (auto& item : v) next.push_back(std::move(item));
        } else {
            for (auto& v : values)
                if (v.is_object())
                    if (auto it = v.find(segment); it != v.end()) next.push_back(std::move(*it));
        }
        values = std::move(next);
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    if (!starred) return values.empty() ? json(nullptr) : std::move(values.front());
    json all = json::array();
    for (auto& v : values) {
        if (v.is_array())
            for (auto& item : v) all.push_back(std::move(item));
        else
            all.push_back(std::move(v));
    }
    return all;
}

void baseline_resolve_back_references(json& arguments, const json& responses) {
    std::vector<std::string> names;
    for (const auto& [key, value] : arguments.items())
        if (key.starts_with('#')) names.push_back(key);
    for (const auto& name : names) {
        json reference = std::move(arguments[name]);
        arguments.erase(name);
        json value = baseline_resolve(reference, responses);
        auto plain = name.find_first_not_of('#');
        arguments[plain == std::string::npos ? std::string() : name.substr(plain)] = std::move(value);
    }
}

// An Email/get answer of about 4 MiB: 8000 emails with a 500-byte preview each.
json large_answer() {
    json list = json::array();
    for (int i = 0; i < 8000; ++i)
        list.push_back({{"id", "m" + std::to_string(i)}, {"threadId", "t" + std::to_string(i / 3)},
                        {"preview", std::string(500, char('a' + i % 26))}});
    return json::array({json::array({"Email/get", {{"accountId", "ext:1"}, {"list", std::move(list)}, {"state", "1"}}, "g"})});
}

void BM_BackReferences(benchmark::State& state) {
    const json responses = large_answer();
    const json reference = {{"resultOf", "g"}, {"path", "/state"}};
    auto run = [&](auto resolve) {
        return [&, resolve] {
            for (int i = 0; i < 400; ++i) {
                json arguments = {{"#ids", reference}};
                resolve(arguments, responses);
                benchmark::DoNotOptimize(arguments);
            }
        };
    };
    abba(state, 3, run(baseline_resolve_back_references), run(bridge::resolve_back_references));
}
BENCHMARK(BM_BackReferences)->Iterations(1)->Unit(benchmark::kMillisecond);

// The earlier recipient list: every address copied and compared with each one kept before it.
std::vector<std::string> baseline_header_recipients(const mime::MimeMessage& message) {
    std::vector<std::string> out;
    for (const auto* list : {&message.to, &message.cc, &message.bcc}) {
        if (!*list) continue;
        for (const auto& address : **list) {
            if (address.email.empty()) continue;
            bool seen = std::ranges::any_of(out, [&](const std::string& a) { return ascii_iequals(a, address.email); });
            if (!seen) out.push_back(address.email);
        }
    }
    return out;
}

void BM_HeaderRecipients(benchmark::State& state) {
    std::string to;
    for (int i = 0; i < 10000; ++i)
        to += (i ? ",\r\n\t" : "") + std::string("Person ") + std::to_string(i) + " <p" + std::to_string(i) + "@example.test>";
    const auto parsed = mime::parse_mime_message(to_bytes("From: a@x\r\nTo: " + to + "\r\n\r\nx\r\n"));
    // Both sides begin from the parsed message, as the submission has it.
    auto baseline = [&] {
        auto message = *parsed;
        benchmark::DoNotOptimize(baseline_header_recipients(message));
    };
    auto current = [&] {
        auto message = *parsed;
        benchmark::DoNotOptimize(bridge::header_recipients(message));
    };
    abba(state, 3, baseline, current);
}
BENCHMARK(BM_HeaderRecipients)->Iterations(1)->Unit(benchmark::kMillisecond);

// The earlier thread id of a created message: the whole message parsed for it.
std::string baseline_created_thread_id(const std::string& email_id, const std::string& folder, ByteView message) {
    bridge::ImapMessageData data{email_id, folder, {}, std::nullopt, message.size(), Bytes(message.begin(), message.end())};
    static const json kThreadOnly = json::array({"threadId"});
    json email = bridge::imap_to_jmap_email(data, &kThreadOnly);
    if (auto it = email.find("threadId"); it != email.end() && it->is_string()) return it->get<std::string>();
    return email_id;
}

void BM_CreatedThreadId(benchmark::State& state) {
    std::string to;
    for (int i = 0; i < 10000; ++i)
        to += (i ? ",\r\n\t" : "") + std::string("=?utf-8?Q?Empf=C3=A4nger_") + std::to_string(i) + "?= <p" +
              std::to_string(i) + "@example.test>";
    const Bytes message = to_bytes("From: <a@x>\r\nTo: " + to + "\r\nSubject: x\r\nMessage-ID: <neu@x>\r\n\r\nhi\r\n");
    auto baseline = [&] { benchmark::DoNotOptimize(baseline_created_thread_id("bx.1.1", "Drafts", message)); };
    auto current = [&] { benchmark::DoNotOptimize(bridge::created_thread_id("bx.1.1", "Drafts", message)); };
    abba(state, 3, baseline, current);
}
BENCHMARK(BM_CreatedThreadId)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
