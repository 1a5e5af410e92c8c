/*
 * Presents memory to GMime as two kinds of stream: a view that reads and seeks over existing
 * bytes, and a sink that appends what is written to a buffer. view_stream and append_stream create
 * the objects, and the class tables filled by fill_view_class and fill_append_class route GMime's
 * calls to the functions here. Operations that a kind does not support are refused explicitly.
 * Neither kind owns its memory, so the bytes or the buffer must outlive the stream, and for a view
 * its substreams too.
 */
#include "mime/byte_streams.h"

#include <cerrno>
#include <cstring>

// GObject's type macros are C: these types live at file scope under names of their own.
struct VnViewStream {
    // Has to stay the first member: the casts between GMimeStream and this type rely on both
    // sharing one address.
    GMimeStream parent;
    const char* data;
    // The length of the whole data, not of the window that the parent's bounds describe.
    gint64 size;
};
struct VnViewStreamClass {
    GMimeStreamClass parent_class;
};
struct VnAppendStream {
    GMimeStream parent;
    vn::Bytes* out;
};
struct VnAppendStreamClass {
    GMimeStreamClass parent_class;
};

// Declared early because view_substream creates an instance before G_DEFINE_TYPE defines this
// function.
GType vn_view_stream_get_type(void);

namespace vn::mime {
namespace {

VnViewStream* as_view(GMimeStream* s) { return reinterpret_cast<VnViewStream*>(s); }

// The end of the stream's window: its bound, or the data's end when it has none.
gint64 view_end(GMimeStream* s) {
    // For 10 bytes of data, a bound of 6 gives 6, while 20 or -1 gives 10, so reads cannot pass
    // the data.
    const gint64 size = as_view(s)->size;
    return s->bound_end < 0 || s->bound_end > size ? size : s->bound_end;
}

ssize_t view_read(GMimeStream* s, char* buf, size_t len) {
    const gint64 end = view_end(s);
    // Returning here keeps n from going negative and memcpy from running on an empty view. At
    // position 8 of 10, a request for 4 bytes copies 2.
    if (s->position >= end) return 0;
    const gint64 n = std::min<gint64>(gint64(len), end - s->position);
    std::memcpy(buf, as_view(s)->data + s->position, std::size_t(n));
    s->position += n;
    return ssize_t(n);
}

ssize_t refuse_write(GMimeStream*, const char*, size_t) {
    errno = EBADF;
    return -1;
}

// Nothing is buffered or owned, so flush and close have nothing to do and report success.
int stream_noop(GMimeStream*) { return 0; }

gboolean view_eos(GMimeStream* s) { return s->position >= view_end(s); }

int view_reset(GMimeStream* s) {
    s->position = s->bound_start;
    return 0;
}

gint64 view_seek(GMimeStream* s, gint64 offset, GMimeSeekWhence whence) {
    const gint64 end = view_end(s);
    // Offsets from the start count from the window, but positions are absolute in the data: in a
    // window from 100 to 200, a set to 10 moves to 110 and returns 110.
    gint64 to = whence == GMIME_STREAM_SEEK_SET ? s->bound_start + offset
                : whence == GMIME_STREAM_SEEK_CUR ? s->position + offset
                                                  : end + offset;
    // The end itself is a valid target; a refused seek leaves the position as it was.
    if (to < s->bound_start || to > end) {
        errno = EINVAL;
        return -1;
    }
    s->position = to;
    return to;
}

gint64 view_tell(GMimeStream* s) { return s->position; }

gint64 view_length(GMimeStream* s) { return view_end(s) - s->bound_start; }

GMimeStream* view_substream(GMimeStream* s, gint64 start, gint64 end) {
    auto* sub = static_cast<VnViewStream*>(g_object_new(vn_view_stream_get_type(), nullptr));
    // The bytes are shared, not copied, so start and end are positions in the same data.
    sub->data = as_view(s)->data;
    sub->size = as_view(s)->size;
    g_mime_stream_construct(&sub->parent, start, end);
    return &sub->parent;
}

ssize_t append_write(GMimeStream* s, const char* buf, size_t len) {
    auto* out = reinterpret_cast<VnAppendStream*>(s)->out;
    out->insert(out->end(), reinterpret_cast<const std::uint8_t*>(buf), reinterpret_cast<const std::uint8_t*>(buf) + len);
    // Counts what went through this stream, not the buffer's size: 3 bytes written to a buffer
    // that held 5 make tell return 3.
    s->position += gint64(len);
    return ssize_t(len);
}

ssize_t refuse_read(GMimeStream*, char*, size_t) {
    errno = EBADF;
    return -1;
}

// There is never anything to read, so a loop that reads until the end stops at once.
gboolean always_end(GMimeStream*) { return TRUE; }

int refuse_reset(GMimeStream*) { return -1; }

gint64 refuse_seek(GMimeStream*, gint64, GMimeSeekWhence) {
    errno = ESPIPE;
    return -1;
}

gint64 append_tell(GMimeStream* s) { return s->position; }

// GMime takes -1 as a length that is not known.
gint64 unknown_length(GMimeStream*) { return -1; }

GMimeStream* no_substream(GMimeStream*, gint64, gint64) { return nullptr; }

void fill_view_class(GMimeStreamClass* c) {
    c->read = view_read;
    c->write = refuse_write;
    c->flush = stream_noop;
    c->close = stream_noop;
    c->eos = view_eos;
    c->reset = view_reset;
    c->seek = view_seek;
    c->tell = view_tell;
    c->length = view_length;
    c->substream = view_substream;
}

void fill_append_class(GMimeStreamClass* c) {
    c->read = refuse_read;
    c->write = append_write;
    c->flush = stream_noop;
    c->close = stream_noop;
    c->eos = always_end;
    c->reset = refuse_reset;
    c->seek = refuse_seek;
    c->tell = append_tell;
    c->length = unknown_length;
    c->substream = no_substream;
}

}  // namespace
}  // namespace vn::mime

// The macro expects the class_init and init functions below under exactly these name prefixes.
G_DEFINE_TYPE(VnViewStream, vn_view_stream, GMIME_TYPE_STREAM)
G_DEFINE_TYPE(VnAppendStream, vn_append_stream, GMIME_TYPE_STREAM)

static void vn_view_stream_class_init(VnViewStreamClass* klass) { vn::mime::fill_view_class(&klass->parent_class); }

static void vn_view_stream_init(VnViewStream* s) {
    s->data = nullptr;
    s->size = 0;
}

static void vn_append_stream_class_init(VnAppendStreamClass* klass) { vn::mime::fill_append_class(&klass->parent_class); }

// append_write uses out without a check, so instances have to come from append_stream, which sets
// it.
static void vn_append_stream_init(VnAppendStream* s) { s->out = nullptr; }

namespace vn::mime {

// The caller gets the one reference and releases it with g_object_unref.
GMimeStream* view_stream(ByteView data) {
    auto* s = static_cast<VnViewStream*>(g_object_new(vn_view_stream_get_type(), nullptr));
    s->data = reinterpret_cast<const char*>(data.data());
    s->size = gint64(data.size());
    g_mime_stream_construct(&s->parent, 0, gint64(data.size()));
    return &s->parent;
}

GMimeStream* append_stream(Bytes* out) {
    auto* s = static_cast<VnAppendStream*>(g_object_new(vn_append_stream_get_type(), nullptr));
    s->out = out;
    // An end of -1 means no bound, so the output can grow freely.
    g_mime_stream_construct(&s->parent, 0, -1);
    return &s->parent;
}

}  // namespace vn::mime
