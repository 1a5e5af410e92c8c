// Reading the messages of a private account: Email/get over UID FETCH and Thread/get from the thread
// index that Email/get fills.
#pragma once
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "bridge/private_mailboxes.h"

namespace vn::bridge {

// Whole messages travel in batches of at most `count` messages and `bytes` bytes (by RFC822.SIZE; a
// larger message goes alone), so that no command holds a folder's mail at once.
struct BodyBatchLimits {
    std::size_t count = 50;
    std::uint64_t bytes = 16u << 20;
};
// The batches of a list of message sizes, as [begin, end) index ranges in order.
std::vector<std::pair<std::size_t, std::size_t>> body_batches(const std::vector<std::uint64_t>& sizes,
                                                              BodyBatchLimits limits);

asio::awaitable<MethodResult> get_private_emails(State& state, PrivateAccountEntry& entry, const json& arguments);
json get_private_threads(const PrivateAccountEntry& entry, const json& arguments);

}  // namespace vn::bridge
