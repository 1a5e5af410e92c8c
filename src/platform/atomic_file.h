// One way to replace a file so that a reader, and the next start after a crash, sees either the old file
// whole or the new one whole: a new file beside it, written, synced, renamed over the name, the folder
// synced. The files the program replaces whole go through it; an update's package, streamed to its
// staging folder, is renamed into place by the installer instead.
#pragma once
#include <filesystem>
#include <string>

#include "common/bytes.h"
#include "common/result.h"

namespace vn::platform {

struct AtomicWrite {
    unsigned mode = 0600;
    // The temporary file's name in the same folder: this text and six random characters; empty for
    // "." + the file's name + ".".
    std::string temp_prefix;
};

// Replaces `path` with `bytes`. A link at the name is replaced, never followed. On failure the old file
// is left as it was, the temporary one is gone, and the error names the step and the path.
[[nodiscard]] Status write_file_atomically(const std::filesystem::path& path, ByteView bytes, const AtomicWrite& how = {});

// The test seam: the `nth` operation of kind `op` from now on (1: the next one) fails with EIO, as a full
// or failing disk would; `from_then_on` fails every later one too. Process-wide; tests disarm it.
struct FileFault {
    enum class Op { open, write, fsync, rename };
    Op op = Op::write;
    int nth = 1;
    bool from_then_on = false;
};
void arm_file_fault(FileFault fault);
void disarm_file_fault();

}  // namespace vn::platform
