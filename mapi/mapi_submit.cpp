/*
 * Carries a request to disk and then to the mail program. write_job makes a fresh folder, copies
 * the attachments into it and writes the job file last, so that file names only copies already
 * made. submit_mapi_job starts the program only when all of this succeeded.
 */
#include "mapi_submit.h"

#include <vector>

#include "simple_mapi.h"

namespace varnelo::mapi {

WrittenJob write_job(const MapiRequest& request, std::uint64_t pid, std::uint64_t nanos) {
    const std::optional<NativePath> folder = create_job_folder(pid, nanos);
    if (!folder) return {MAPI_E_FAILURE, {}};
    std::vector<NativePath> copies;
    for (std::size_t i = 0; i < request.files.size(); ++i) {
        // Copies are named by position, 0.bin, 1.bin and so on, so equal file names cannot
        // collide; the display name travels in the job file.
        NativePath copy = join_path(*folder, std::to_string(i) + ".bin");
        if (request.files[i].path.empty() || !copy_caller_file(request.files[i].path, copy))
            return {MAPI_E_ATTACHMENT_NOT_FOUND, {}};
        copies.push_back(std::move(copy));
    }
    // The program reads the paths as JSON text: one that is not Unicode cannot be handed over.
    std::vector<std::string> copy_texts;
    for (const NativePath& copy : copies) {
        std::optional<std::string> text = path_to_utf8(copy);
        if (!text) return {MAPI_E_FAILURE, {}};
        copy_texts.push_back(std::move(*text));
    }
    NativePath job_file = join_path(*folder, "job.json");
    if (!path_to_utf8(job_file) || !write_whole_file(job_file, job_json(request, copy_texts)))
        return {MAPI_E_FAILURE, {}};
    return {SUCCESS_SUCCESS, std::move(job_file)};
}

std::uint32_t submit_mapi_job(const MapiRequest& request) {
    const WrittenJob job = write_job(request, current_process_id(), nanoseconds_since_1970());
    if (job.result != SUCCESS_SUCCESS) return job.result;
    // Success means the program was started, not that a message was sent.
    return start_mail_program(job.job_file) ? SUCCESS_SUCCESS : MAPI_E_FAILURE;
}

}  // namespace varnelo::mapi
