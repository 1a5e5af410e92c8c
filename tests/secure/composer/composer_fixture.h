// Shared by the composer's tests: fixed time, host and tokens, and the two independent readers (GMime and
// Python's email package) that describe a written message in one JSON shape.
#pragma once
#include <chrono>
#include <filesystem>
#include <string>

#include "common/bytes.h"
#include "common/json.h"
#include "secure/composer/compose_sources.h"

namespace vn::test {

// 2025-07-01 09:05:03 UTC, host "composer.test"; tokens count up from 1, random bytes from 0.
class FixedSources final : public secure::ComposeSources {
public:
    static constexpr std::chrono::seconds kNow{1751360703};
    std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::time_point(kNow); }
    std::string host_name() override { return "composer.test"; }
    std::string unique_token(char separator) override {
        return secure::format_unique_token(now(), ++tokens_, 0xabc, separator);
    }
    void random_bytes(std::span<std::uint8_t> out) override {
        for (auto& b : out) b = next_byte_++;
    }

private:
    std::uint64_t tokens_ = 0;
    std::uint8_t next_byte_ = 0;
};

// What GMime reads from a message: {"names", "subject", "from", "to", "cc", "bcc", "reply-to",
// "message-id", "in-reply-to", "references", "parts"}; each part {"depth", "type", "charset", "cte",
// "disposition", "filename", "cid", "data" (decoded bytes in hex, leaves), "text" (text leaves with a
// charset)}.
json gmime_reading(ByteView message);

// The same shape from Python's email package for every *.eml file of the folder, by file name without
// ".eml", each with "defects" beside it.
json python_readings(const std::filesystem::path& folder);

}  // namespace vn::test
