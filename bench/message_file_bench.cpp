// Message files and the settings import, each beside a baseline doing the same work, the sides in turn
// (ABBA): an .eml opened by the reader against GMime alone parsing the same file, decoding every part and
// Base64-encoding the attachments as the event carries them; the import scan of a home laid out by the
// import tests against reading every file of that home whole, and of one signature named thousands of
// times (its answer's size reported); an .msg to 1000..16000 recipients, in the
// layouts data/make_msg.py writes (sibling chains to one side, balanced trees, entries and sectors
// scattered, streams in regular sectors) against reading the file and touching each byte, so a reader
// that grows faster than the file shows as a rising ratio and per-recipient time.
#include <gmime/gmime.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench_kit.h"
#include "common/encoding.h"
#include "desktop/import_records.h"
#include "desktop/import_scan.h"
#include "desktop/message_file.h"
#include "testkit.h"

namespace {

namespace fs = std::filesystem;

// A message of a text part, an HTML part and one attachment, about `size` bytes in all.
std::string eml_of_size(std::size_t size) {
    auto content = vn::bench::bench_content(size * 3 / 4);
    std::string b64 = vn::base64_encode(vn::ByteView(content.data(), content.size()));
    std::string wrapped;
    for (std::size_t i = 0; i < b64.size(); i += 76) wrapped += b64.substr(i, 76) + "\r\n";
    return "From: Anna <anna@example.test>\r\nTo: bert@example.test\r\nSubject: Bericht\r\n"
           "Date: Tue, 1 Dec 2026 10:00:00 +0100\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n"
           "Content-Type: multipart/alternative; boundary=C\r\n\r\n--C\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
           "Hallo Bert,\r\nanbei der Bericht.\r\n--C\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
           "<p>Hallo Bert,</p><p>anbei der Bericht.</p>\r\n--C--\r\n--B\r\n"
           "Content-Type: application/pdf; name=bericht.pdf\r\nContent-Disposition: attachment; filename=bericht.pdf\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n" +
           wrapped + "--B--\r\n";
}

const fs::path& bench_folder() {
    static vn::test::TempDir dir;
    return dir.path();
}

fs::path eml_file(std::size_t size) {
    static std::map<std::size_t, fs::path> made;
    auto& p = made[size];
    if (p.empty()) {
        p = bench_folder() / ("m" + std::to_string(size) + ".eml");
        vn::test::write_file(p, eml_of_size(size));
    }
    return p;
}

// GMime alone: parse the file, decode every leaf part, Base64 the attachments.
bool gmime_alone(const fs::path& path) {
    static bool ready = (g_mime_init(), true);
    (void)ready;
    GMimeStream* file = g_mime_stream_fs_open(path.c_str(), O_RDONLY, 0, nullptr);
    if (!file) return false;
    GMimeParser* parser = g_mime_parser_new_with_stream(file);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    g_object_unref(parser);
    g_object_unref(file);
    if (!message) return false;
    std::size_t total = 0;
    GMimePartIter* it = g_mime_part_iter_new(GMIME_OBJECT(message));
    do {
        GMimeObject* object = g_mime_part_iter_get_current(it);
        if (!object || !GMIME_IS_PART(object)) continue;
        GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
        if (!content) continue;
        GByteArray* bytes = g_byte_array_new();
        GMimeStream* out = g_mime_stream_mem_new_with_byte_array(bytes);
        g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(out), FALSE);
        g_mime_data_wrapper_write_to_stream(content, out);
        g_object_unref(out);
        if (g_mime_part_is_attachment(GMIME_PART(object)))
            total += vn::base64_encode(vn::ByteView(bytes->data, bytes->len)).size();
        total += bytes->len;
        g_byte_array_free(bytes, TRUE);
    } while (g_mime_part_iter_next(it));
    g_mime_part_iter_free(it);
    g_object_unref(message);
    return total > 0;
}

void report(benchmark::State& state, std::pair<double, double> medians, const char* ours, const char* theirs) {
    state.counters[ours] = medians.first;
    state.counters[theirs] = medians.second;
    state.counters["ratio_ours_to_theirs"] = medians.second > 0 ? medians.first / medians.second : 0.0;
}

void EmlReadVsGMimeAlone(benchmark::State& state) {
    const fs::path path = eml_file(std::size_t(state.range(0)));
    auto ours = [&] {
        auto event = vn::desktop::read_message_file(path);
        return event && (*event)["message"]["attachments"].size() == 1;
    };
    report(state, vn::bench::alternate_medians(state, ours, [&] { return gmime_alone(path); }), "eml_read_us",
           "gmime_alone_us");
}

const fs::path& import_home() {
    static fs::path home = [] {
        fs::path h = bench_folder() / "home";
        auto laid = vn::test::run_process(
            {"/usr/bin/python3", (vn::test::source_dir() / "import" / "make_home.py").string(), h.string()});
        if (laid.exit_code != 0) std::abort();
        return h;
    }();
    return home;
}

// The same files read whole, without looking into them.
bool read_every_file(const fs::path& root) {
    std::size_t total = 0;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file() || e.is_symlink()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        total += bytes.size();
    }
    return total > 0;
}

void ImportScanVsReadingItsFiles(benchmark::State& state) {
    const vn::desktop::ImportHome home{import_home() / "appdata", import_home() / "home"};
    auto ours = [&] { return !vn::desktop::scan_import_sources(home).empty(); };
    report(state, vn::bench::alternate_medians(state, ours, [&] { return read_every_file(import_home()); }),
           "import_scan_us", "read_files_us");
}

// Apple Mail's signature list naming one 1 MiB signature `count` times: the scan reads the file once and
// stops at the answer's bound, so its time stays that of reading the home's files once, whatever the count.
const fs::path& named_many_home(long count) {
    static std::map<long, fs::path> made;
    auto& h = made[count];
    if (h.empty()) {
        h = bench_folder() / ("named" + std::to_string(count));
        const fs::path data = h / "Library/Mail/V9/MailData/Signatures";
        fs::create_directories(data);
        vn::test::write_file(data / "S1.mailsignature", "Content-Type: text/html\r\n\r\n<b>" + std::string(1 << 20, 'x') + "</b>");
        auto list = vn::test::run_process(
            {"/usr/bin/python3", "-c",
             "import plistlib, sys; sys.stdout.buffer.write(plistlib.dumps([{'SignatureUniqueId': 'S1', 'SignatureName': "
             "'N%d' % i} for i in range(" + std::to_string(count) + ")], fmt=plistlib.FMT_BINARY))"});
        if (list.exit_code != 0) std::abort();
        vn::test::write_file(data / "AllSignatures.plist", list.out);
    }
    return h;
}

void ImportScanOfOneSignatureNamedManyTimes(benchmark::State& state) {
    const fs::path& home = named_many_home(long(state.range(0)));
    const vn::desktop::ImportHome where{std::nullopt, home};
    std::size_t answer = 0;
    auto ours = [&] {
        vn::json sources = vn::desktop::scan_import_sources(where);
        answer = vn::dump_json(sources).size();
        return sources.size() == 1 && answer <= vn::desktop::kImportAnswerLimit + 1024;
    };
    report(state, vn::bench::alternate_medians(state, ours, [&] { return read_every_file(home); }), "import_scan_us",
           "read_files_us");
    state.counters["answer_bytes"] = double(answer);
}

// Layouts of the many-recipient files, by the benchmark's second argument.
const std::vector<std::vector<std::string>>& msg_layouts() {
    static const std::vector<std::vector<std::string>> layouts = {
        {},                                                            // right chains, in order
        {"--siblings", "left", "--scatter", "1"},                      // left chains, scattered
        {"--siblings", "balanced", "--scatter", "2", "--regular-every", "5"},  // a fifth in regular sectors
    };
    return layouts;
}

fs::path msg_file(std::size_t recipients, std::size_t layout) {
    static std::map<std::pair<std::size_t, std::size_t>, fs::path> made;
    auto& p = made[{recipients, layout}];
    if (p.empty()) {
        p = bench_folder() / ("r" + std::to_string(recipients) + "_" + std::to_string(layout) + ".msg");
        std::vector<std::string> argv{"/usr/bin/python3", (vn::test::source_dir() / "desktop/data/make_msg.py").string(),
                                      "--recipients", std::to_string(recipients), "--out", p.string()};
        for (const auto& a : msg_layouts().at(layout)) argv.push_back(a);
        if (vn::test::run_process(argv).exit_code != 0) std::abort();
    }
    return p;
}

// The file read whole and each of its bytes summed.
bool read_and_touch(const fs::path& path) {
    auto bytes = vn::desktop::read_bounded_file(path, vn::desktop::kMaxMessageFileBytes);
    if (!bytes) return false;
    std::uint64_t sum = 0;
    for (unsigned char c : *bytes) sum += c;
    benchmark::DoNotOptimize(sum);
    return !bytes->empty();
}

void MsgManyRecipientsVsReadingTheFile(benchmark::State& state) {
    const auto recipients = std::size_t(state.range(0));
    const fs::path path = msg_file(recipients, std::size_t(state.range(1)));
    // Recipients are to, cc and blind copy in turn; the blind copies are left out.
    const std::size_t listed = recipients - recipients / 3;
    auto ours = [&] {
        auto event = vn::desktop::read_message_file(path);
        return event && (*event)["message"]["to"].size() + (*event)["message"]["cc"].size() == listed;
    };
    const auto medians = vn::bench::alternate_medians(state, ours, [&] { return read_and_touch(path); });
    report(state, medians, "msg_read_us", "read_file_us");
    state.counters["per_recipient_us"] = medians.first / double(recipients);
    state.counters["file_mb"] = double(fs::file_size(path)) / 1e6;
}

}  // namespace

BENCHMARK(MsgManyRecipientsVsReadingTheFile)
    ->ArgNames({"recipients", "layout"})
    ->ArgsProduct({{1000, 2000, 4000, 8000, 16000}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
BENCHMARK(EmlReadVsGMimeAlone)->Arg(200 << 10)->Arg(2 << 20)->Arg(21 << 20)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(ImportScanVsReadingItsFiles)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(ImportScanOfOneSignatureNamedManyTimes)->Arg(1000)->Arg(39000)->Unit(benchmark::kMillisecond)->MinTime(2.0);
