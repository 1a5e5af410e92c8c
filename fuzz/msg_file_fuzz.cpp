// libFuzzer harness for the Outlook item file reader: any bytes as a ".msg" file must give an event or
// "unreadable", no stream of a file that opens can hold more than the file, and no event many times more.
#include <cstdint>
#include <cstdlib>

#include "desktop/compound_file.h"
#include "desktop/message_file.h"
#include "message_file_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const vn::fuzz::ScratchFolder scratch;
    if (auto file = vn::desktop::CompoundFile::open(vn::ByteView(data, size))) {
        for (const auto& storage : file->child_storages("")) {
            auto stream = file->stream("/" + storage + "/__substg1.0_37010102");
            if (stream && stream->size() > size) std::abort();
        }
    }
    auto read = vn::desktop::read_message_file(scratch.write("input.msg", data, size));
    if (!read && read.error().code != "unreadable") std::abort();
    if (read) {
        // Each stream goes into the event at most once, escaped (six bytes at most for one) or in Base64,
        // beside a few names per directory entry: more means some data was read twice.
        const auto text = read->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (text.size() > 8 * size + 4096) std::abort();
    }
    return 0;
}
