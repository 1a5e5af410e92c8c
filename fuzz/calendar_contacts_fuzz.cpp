// libFuzzer harness for ".ics" and ".vcf" files: any bytes give their event, and its text is valid UTF-8
// (the strict dump throws otherwise).
#include <cstdint>
#include <cstdlib>

#include "desktop/message_file.h"
#include "message_file_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const vn::fuzz::ScratchFolder scratch;
    for (const char* name : {"termin.ics", "kontakt.VCF"}) {
        auto read = vn::desktop::read_message_file(scratch.write(name, data, size));
        if (!read) std::abort();
        try {
            (void)read->dump();
        } catch (...) {
            std::abort();
        }
    }
    return 0;
}
