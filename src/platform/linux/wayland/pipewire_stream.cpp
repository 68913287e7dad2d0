#include "platform/linux/wayland/pipewire_stream.hpp"

#include <fmt/format.h>
#include <libyuv/convert_argb.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/format-utils.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <span>
#include <vector>

#include "logging/log.hpp"
#include "media/pointer_shape.hpp"

namespace zelbra::platform::wayland {

namespace {

constexpr std::string_view kTarget = "zelbra_desktop_lib::platform::wayland";

// The whole of `open` waits at most this long for the remote to answer; a local daemon
// answers in milliseconds, so only a socket that is not PipeWire ever takes this long.
constexpr std::int64_t kConnectTimeoutNs = 5'000'000'000;

// Largest pointer bitmap we make room for in each buffer's cursor metadata.
constexpr std::uint32_t kMaxCursorSide = 1024;

// Idle pixel buffers kept for the next frames: the frames a reader holds plus one being
// filled, so a steady stream stops allocating after its first frames.
constexpr std::size_t kIdleFrameBuffers = media::kCaptureQueueFrames + 1;

static_assert(std::endian::native == std::endian::little,
              "the pixel loops treat a BGRA pixel as one little-endian 32-bit word");

constexpr int cursor_meta_size(std::uint32_t width, std::uint32_t height) {
  return static_cast<int>(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + std::size_t{width} * height * 4);
}

using media::wall_clock_us;

void init_pipewire_once() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

bool is_frame_format(std::uint32_t format) {
  return format == SPA_VIDEO_FORMAT_BGRx || format == SPA_VIDEO_FORMAT_BGRA || format == SPA_VIDEO_FORMAT_RGBx ||
         format == SPA_VIDEO_FORMAT_RGBA;
}

std::string_view format_name(std::uint32_t format) {
  switch (format) {
    case SPA_VIDEO_FORMAT_BGRx: return "BGRx";
    case SPA_VIDEO_FORMAT_BGRA: return "BGRA";
    case SPA_VIDEO_FORMAT_RGBx: return "RGBx";
    case SPA_VIDEO_FORMAT_RGBA: return "RGBA";
    default: return "other";
  }
}

// --- frames -----------------------------------------------------------------------

// Screen-sized pixel buffers, handed back by the last copy of the frame that used one.
// Frames may outlive the stream; the pool lives as long as any of them.
class FrameBufferPool : public std::enable_shared_from_this<FrameBufferPool> {
 public:
  using Buffer = std::vector<std::uint8_t>;

  std::shared_ptr<Buffer> take(std::size_t bytes) {
    std::unique_ptr<Buffer> buffer;
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        buffer = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (!buffer) buffer = std::make_unique<Buffer>();
    buffer->resize(bytes);
    return std::shared_ptr<Buffer>(buffer.release(), [pool = shared_from_this()](Buffer* returned) {
      pool->give_back(std::unique_ptr<Buffer>(returned));
    });
  }

 private:
  void give_back(std::unique_ptr<Buffer> buffer) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < kIdleFrameBuffers) idle_.push_back(std::move(buffer));
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<Buffer>> idle_;
};

bool is_corrupted(const spa_buffer& buffer) {
  const auto* header = static_cast<const spa_meta_header*>(
      spa_buffer_find_meta_data(&buffer, SPA_META_Header, sizeof(spa_meta_header)));
  return header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED);
}

// Mutter sends buffers that only move the pointer with an empty chunk.
bool has_picture(const spa_buffer& buffer) {
  if (buffer.n_datas < 1 || !buffer.datas[0].chunk) return false;
  const spa_chunk& chunk = *buffer.datas[0].chunk;
  return chunk.size > 0 && !(chunk.flags & SPA_CHUNK_FLAG_CORRUPTED);
}

// Copies `width` pixels and sets each one's fourth byte to 0xff: in the source it is
// padding, or an alpha that means nothing for a screen.
void copy_opaque_row(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width) {
  for (std::uint32_t x = 0; x < width; ++x) {
    std::uint32_t pixel;
    std::memcpy(&pixel, src + std::size_t{x} * 4, 4);
    pixel |= 0xff000000u;
    std::memcpy(dst + std::size_t{x} * 4, &pixel, 4);
  }
}

// The picture of `buffer` as a packed, opaque BGRA frame.
Result<media::CapturedFrame> copy_frame(const spa_buffer& buffer, media::FrameSize size, std::uint32_t format,
                                        FrameBufferPool& pool) {
  const spa_data& data = buffer.datas[0];
  if (!data.data) return fail(fmt::format("the buffer is not mapped (data type {})", data.type));
  const std::uint64_t row_bytes = std::uint64_t{size.width} * 4;
  // A producer that leaves the stride out means tightly packed rows.
  const std::uint64_t stride = data.chunk->stride == 0 ? row_bytes : static_cast<std::uint64_t>(data.chunk->stride);
  if (data.chunk->stride < 0 || stride < row_bytes) {
    return fail(fmt::format("row stride {} is shorter than a row of {} pixels", data.chunk->stride, size.width));
  }
  const std::uint64_t offset = data.maxsize > 0 ? data.chunk->offset % data.maxsize : 0;
  const std::uint64_t needed = offset + stride * (size.height - 1) + row_bytes;
  if (needed > data.maxsize) {
    return fail(fmt::format("a {}x{} picture at stride {} does not fit its buffer of {} bytes", size.width,
                            size.height, stride, data.maxsize));
  }

  const auto* src = static_cast<const std::uint8_t*>(data.data) + offset;
  auto pixels = pool.take(row_bytes * size.height);
  std::uint8_t* dst = pixels->data();
  if (format == SPA_VIDEO_FORMAT_RGBx || format == SPA_VIDEO_FORMAT_RGBA) {
    // R, G, B in memory is libyuv's "ABGR"; swap into its "ARGB" (B, G, R), then make opaque.
    libyuv::ABGRToARGB(src, static_cast<int>(stride), dst, static_cast<int>(row_bytes),
                       static_cast<int>(size.width), static_cast<int>(size.height));
    for (std::uint32_t y = 0; y < size.height; ++y) {
      std::uint8_t* row = dst + y * row_bytes;
      copy_opaque_row(row, row, size.width);
    }
  } else {
    for (std::uint32_t y = 0; y < size.height; ++y) {
      copy_opaque_row(src + y * stride, dst + y * row_bytes, size.width);
    }
  }
  std::span<const std::uint8_t> view(pixels->data(), pixels->size());
  return media::CapturedFrame{.data = view, .owner = std::move(pixels), .width = size.width,
                              .height = size.height, .timestamp_us = wall_clock_us()};
}

// --- the pointer ------------------------------------------------------------------

// Where each channel of a cursor bitmap's pixel sits in memory; alpha -1 for none.
struct ChannelOrder {
  int r, g, b, a;
};

std::optional<ChannelOrder> channel_order(std::uint32_t format) {
  switch (format) {
    case SPA_VIDEO_FORMAT_RGBA: return ChannelOrder{0, 1, 2, 3};
    case SPA_VIDEO_FORMAT_BGRA: return ChannelOrder{2, 1, 0, 3};
    case SPA_VIDEO_FORMAT_ARGB: return ChannelOrder{1, 2, 3, 0};
    case SPA_VIDEO_FORMAT_ABGR: return ChannelOrder{3, 2, 1, 0};
    case SPA_VIDEO_FORMAT_RGBx: return ChannelOrder{0, 1, 2, -1};
    case SPA_VIDEO_FORMAT_BGRx: return ChannelOrder{2, 1, 0, -1};
    case SPA_VIDEO_FORMAT_xRGB: return ChannelOrder{1, 2, 3, -1};
    case SPA_VIDEO_FORMAT_xBGR: return ChannelOrder{3, 2, 1, -1};
    default: return std::nullopt;
  }
}

// The bitmap at `bitmap_offset` within a cursor metadata block of `meta_size` bytes, as
// the X11 form: 0xAARRGGBB, premultiplied. Compositors send premultiplied pixels (mutter
// reads its sprite as RGBA_8888_PRE); a colour above its alpha is clamped so the
// result stays valid premultiplied ARGB whatever arrives.
Result<media::PointerImage> read_cursor_bitmap(const spa_meta_cursor& cursor, std::size_t meta_size) {
  if (cursor.bitmap_offset < sizeof(spa_meta_cursor) ||
      std::uint64_t{cursor.bitmap_offset} + sizeof(spa_meta_bitmap) > meta_size) {
    return fail(fmt::format("cursor bitmap at offset {} outside its metadata of {} bytes", cursor.bitmap_offset,
                            meta_size));
  }
  const auto* base = reinterpret_cast<const std::uint8_t*>(&cursor);
  spa_meta_bitmap bitmap;
  std::memcpy(&bitmap, base + cursor.bitmap_offset, sizeof bitmap);

  media::PointerImage image;
  image.hot_x = cursor.hotspot.x;
  image.hot_y = cursor.hotspot.y;
  // No pixels: the pointer has no image now (mutter sends this for a hidden sprite).
  if (bitmap.offset == 0 || bitmap.size.width == 0 || bitmap.size.height == 0) {
    image.hot_x = image.hot_y = 0;
    image.hash = media::pointer_image_hash(0, 0, 0, 0, {});
    return image;
  }
  const auto order = channel_order(bitmap.format);
  if (!order) return fail(fmt::format("cursor bitmap in unknown format {}", bitmap.format));
  const std::uint32_t width = bitmap.size.width, height = bitmap.size.height;
  if (width > kMaxCursorSide || height > kMaxCursorSide) {
    return fail(fmt::format("cursor bitmap of {}x{} is larger than {}x{}", width, height, kMaxCursorSide,
                            kMaxCursorSide));
  }
  const std::uint64_t row_bytes = std::uint64_t{width} * 4;
  if (bitmap.stride < 0 || static_cast<std::uint64_t>(bitmap.stride) < row_bytes) {
    return fail(fmt::format("cursor bitmap stride {} is shorter than a row of {} pixels", bitmap.stride, width));
  }
  const std::uint64_t start = std::uint64_t{cursor.bitmap_offset} + bitmap.offset;
  if (start + static_cast<std::uint64_t>(bitmap.stride) * (height - 1) + row_bytes > meta_size) {
    return fail(fmt::format("cursor bitmap of {}x{} does not fit its metadata of {} bytes", width, height,
                            meta_size));
  }

  image.width = width;
  image.height = height;
  image.argb.resize(std::size_t{width} * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = base + start + static_cast<std::uint64_t>(bitmap.stride) * y;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* p = row + std::size_t{x} * 4;
      const std::uint32_t a = order->a < 0 ? 0xff : p[order->a];
      const auto channel = [&](int at) { return std::min<std::uint32_t>(p[at], a); };
      image.argb[std::size_t{y} * width + x] =
          (a << 24) | (channel(order->r) << 16) | (channel(order->g) << 8) | channel(order->b);
    }
  }
  image.hash = media::pointer_image_hash(image.width, image.height, image.hot_x, image.hot_y, image.argb);
  return image;
}

struct CursorReading {
  CursorMeta meta;
  std::optional<std::string> bitmap_error;
};

// None when the buffer carries no cursor metadata (the producer does not send it).
std::optional<CursorReading> read_cursor(const spa_buffer& buffer) {
  const spa_meta* meta = spa_buffer_find_meta(&buffer, SPA_META_Cursor);
  if (!meta || meta->size < sizeof(spa_meta_cursor)) return std::nullopt;
  const auto& cursor = *static_cast<const spa_meta_cursor*>(meta->data);
  CursorReading reading;
  if (!spa_meta_cursor_is_valid(&cursor)) return reading;  // the pointer is off this screen
  reading.meta.position = media::PixelPoint{cursor.position.x, cursor.position.y};
  if (cursor.bitmap_offset != 0) {
    auto image = read_cursor_bitmap(cursor, meta->size);
    if (image) {
      reading.meta.image = std::move(*image);
    } else {
      reading.bitmap_error = image.error();
    }
  }
  return reading;
}

// --- PipeWire parameters ------------------------------------------------------------

const spa_pod* build_enum_format(spa_pod_builder* builder) {
  const spa_rectangle default_size = SPA_RECTANGLE(1920, 1080);
  const spa_rectangle min_size = SPA_RECTANGLE(1, 1);
  const spa_rectangle max_size = SPA_RECTANGLE(16384, 16384);
  const spa_fraction default_rate = SPA_FRACTION(30, 1);
  const spa_fraction min_rate = SPA_FRACTION(0, 1);
  const spa_fraction max_rate = SPA_FRACTION(60, 1);
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat,                                        //
      SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),                                       //
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),                                   //
      SPA_FORMAT_VIDEO_format,                                                                      //
      SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                             SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),                         //
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&default_size, &min_size, &max_size),  //
      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&default_rate, &min_rate, &max_rate)));
}

// Shared memory only: the copy reads the pixels with the CPU.
const spa_pod* build_buffers(spa_pod_builder* builder) {
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,  //
      SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
}

const spa_pod* build_header_meta(spa_pod_builder* builder) {
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,  //
      SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),    //
      SPA_PARAM_META_size, SPA_POD_Int(static_cast<int>(sizeof(spa_meta_header)))));
}

const spa_pod* build_cursor_meta(spa_pod_builder* builder) {
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,  //
      SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),    //
      SPA_PARAM_META_size,
      SPA_POD_CHOICE_RANGE_Int(cursor_meta_size(64, 64), cursor_meta_size(1, 1),
                               cursor_meta_size(kMaxCursorSide, kMaxCursorSide))));
}

// Holds the thread loop's lock: PipeWire objects are only touched under it.
class LoopLock {
 public:
  explicit LoopLock(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
  ~LoopLock() { pw_thread_loop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pw_thread_loop* loop_;
};

}  // namespace

// Owns the PipeWire objects; everything but `connect`, `size` and the destructor runs on
// the thread loop's thread with its lock held.
class PipeWireStream::Impl {
 public:
  explicit Impl(PipeWireCallbacks callbacks) : callbacks_(std::move(callbacks)) {}

  ~Impl() {
    if (!loop_) return;
    {
      // With the listeners gone under the lock, no callback is running or can start.
      LoopLock lock(loop_);
      if (stream_) {
        spa_hook_remove(&stream_listener_);
        pw_stream_destroy(stream_);
      }
      if (registry_) {
        spa_hook_remove(&registry_listener_);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
      }
      if (core_) {
        spa_hook_remove(&core_listener_);
        pw_core_disconnect(core_);
      }
    }
    pw_thread_loop_stop(loop_);
    if (context_) pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Takes `fd` in every case. Waits for one round trip, so a descriptor that is not a
  // PipeWire remote, or a node that is not on it, fails here instead of never streaming.
  Result<void> connect(int fd, std::uint32_t node_id) {
    if (auto socket = check_socket(fd); !socket) {
      if (fd >= 0) ::close(fd);
      return socket;
    }
    init_pipewire_once();
    loop_ = pw_thread_loop_new("zelbra-pipewire", nullptr);
    if (!loop_) {
      ::close(fd);
      return unavailable("cannot create its thread loop", errno);
    }
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    if (!context_) {
      ::close(fd);
      return unavailable("cannot create a context", errno);
    }
    if (const int res = pw_thread_loop_start(loop_); res < 0) {
      ::close(fd);
      return unavailable("cannot start its thread", -res);
    }

    LoopLock lock(loop_);
    core_ = pw_context_connect_fd(context_, fd, nullptr, 0);
    if (!core_) {
      // PipeWire keeps the descriptor only once connected.
      const int error = errno;
      ::close(fd);
      return unavailable("cannot use the remote's descriptor", error);
    }
    pw_core_add_listener(core_, &core_listener_, &kCoreEvents, this);
    // The registry lists the node before the round trip ends, and says when it goes.
    node_id_ = node_id;
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    if (!registry_) return unavailable("cannot list the remote's objects", errno);
    pw_registry_add_listener(registry_, &registry_listener_, &kRegistryEvents, this);

    stream_ = pw_stream_new(core_, "zelbra screen",
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                              PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!stream_) return unavailable("cannot create a stream", errno);
    pw_stream_add_listener(stream_, &stream_listener_, &kStreamEvents, this);

    std::uint8_t pod_memory[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(pod_memory, sizeof pod_memory);
    const spa_pod* params[] = {build_enum_format(&builder)};
    // When the screen's node goes away, the session manager must not link us to another
    // video source: without DONT_RECONNECT, it would.
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                    PW_STREAM_FLAG_DONT_RECONNECT);
    if (const int res = pw_stream_connect(stream_, PW_DIRECTION_INPUT, node_id, flags, params, 1); res < 0) {
      return unavailable(fmt::format("cannot connect to node {}", node_id), -res);
    }

    sync_seq_ = pw_core_sync(core_, PW_ID_CORE, 0);
    timespec deadline{};
    pw_thread_loop_get_time(loop_, &deadline, kConnectTimeoutNs);
    // The whole round trip even when the stream fails on the way: only its end says
    // whether the node was there, which is the clearer of the two errors.
    while (!synced_ && !connection_lost_) {
      if (pw_thread_loop_timed_wait_full(loop_, &deadline) != 0 && !synced_ && !connection_lost_) {
        return fail(ErrorKind::Unavailable,
                    "PipeWire: the remote did not answer (is the descriptor a PipeWire remote?)");
      }
    }
    if (!connection_lost_ && !node_seen_) {
      return fail(ErrorKind::Unavailable, fmt::format("PipeWire: node {} is not on this remote", node_id));
    }
    if (connect_failure_) return fail(ErrorKind::Unavailable, *connect_failure_);
    connected_ = true;
    return {};
  }

  std::optional<media::FrameSize> size() const {
    std::lock_guard lock(size_mutex_);
    return size_;
  }

 private:
  static Result<void> check_socket(int fd) {
    struct stat status{};
    if (fd < 0 || ::fstat(fd, &status) != 0) {
      return fail(ErrorKind::Unavailable, fmt::format("PipeWire: {} is not an open descriptor", fd));
    }
    if (!S_ISSOCK(status.st_mode)) {
      return fail(ErrorKind::Unavailable, fmt::format("PipeWire: descriptor {} is not a socket", fd));
    }
    return {};
  }

  static Failure unavailable(std::string_view what, int error) {
    return fail(ErrorKind::Unavailable, fmt::format("PipeWire: {}: {}", what, std::strerror(error)));
  }

  // The stream cannot go on: during `connect` that is its failure, after it the end.
  void finish(std::string_view reason) {
    std::string text = fmt::format("PipeWire: {}", reason);
    if (!connected_) {
      if (!connect_failure_) connect_failure_ = std::move(text);
      pw_thread_loop_signal(loop_, false);
      return;
    }
    if (ended_) return;
    ended_ = true;
    log::info(kTarget, "PipeWire stream ended", {log::field("reason", reason)});
    if (callbacks_.ended) callbacks_.ended(std::move(text));
  }

  void on_core_done(std::uint32_t id, int seq) {
    if (id == PW_ID_CORE && seq == sync_seq_) {
      synced_ = true;
      pw_thread_loop_signal(loop_, false);
    }
  }

  // Errors about the core itself are fatal (the connection is gone or was never
  // PipeWire); the stream reports its own through its state.
  void on_core_error(std::uint32_t id, int res, const char* message) {
    if (id != PW_ID_CORE) return;
    connection_lost_ = true;
    log::warn(kTarget, "PipeWire connection failed",
              {log::field("error", std::strerror(-res)), log::field("message", message ? message : "")});
    finish(fmt::format("the connection failed: {}", message ? message : std::strerror(-res)));
  }

  void on_global(std::uint32_t id, const char* type) {
    if (id == node_id_ && type && std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) node_seen_ = true;
  }

  // The screen's node is gone (the compositor ended the cast). Whether the stream's own
  // state says so depends on the session manager, so this is the signal we rely on.
  void on_global_remove(std::uint32_t id) {
    if (id == node_id_) finish("the compositor ended the screen stream");
  }

  void on_state_changed(pw_stream_state state, const char* error) {
    if (state == PW_STREAM_STATE_ERROR) {
      log::warn(kTarget, "PipeWire stream failed", {log::field("error", error ? error : "")});
      finish(fmt::format("the stream failed: {}", error ? error : "unknown error"));
    } else if (state == PW_STREAM_STATE_UNCONNECTED) {
      finish("the compositor ended the screen stream");
    }
  }

  void on_param_changed(std::uint32_t id, const spa_pod* param) {
    if (id != SPA_PARAM_Format || !param) return;
    std::uint32_t media_type = 0, media_subtype = 0;
    spa_video_info_raw info{};
    if (spa_format_parse(param, &media_type, &media_subtype) < 0 || media_type != SPA_MEDIA_TYPE_video ||
        media_subtype != SPA_MEDIA_SUBTYPE_raw || spa_format_video_raw_parse(param, &info) < 0 ||
        !is_frame_format(info.format) || info.size.width == 0 || info.size.height == 0) {
      log::warn(kTarget, "PipeWire offered a format we cannot read");
      pw_stream_set_error(stream_, -EINVAL, "unsupported video format");
      return;
    }
    format_ = info.format;
    {
      std::lock_guard lock(size_mutex_);
      size_ = media::FrameSize{info.size.width, info.size.height};
    }
    log::info(kTarget, "PipeWire stream format",
              {log::field("format", format_name(info.format)), log::field("width", info.size.width),
               log::field("height", info.size.height)});

    std::uint8_t pod_memory[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(pod_memory, sizeof pod_memory);
    const spa_pod* params[] = {build_buffers(&builder), build_header_meta(&builder), build_cursor_meta(&builder)};
    pw_stream_update_params(stream_, params, 3);
  }

  // Takes every waiting buffer: the pointer from each (an image sent once must not be
  // lost), the picture only from the newest that has one.
  void on_process() {
    if (ended_) return;
    waiting_.clear();
    while (pw_buffer* buffer = pw_stream_dequeue_buffer(stream_)) waiting_.push_back(buffer);
    if (waiting_.empty()) return;

    std::optional<CursorMeta> cursor;
    const spa_buffer* picture = nullptr;
    for (pw_buffer* buffer : waiting_) {
      const spa_buffer& spa = *buffer->buffer;
      if (is_corrupted(spa)) continue;
      if (auto reading = read_cursor(spa)) {
        if (reading->bitmap_error) warn_once(cursor_warned_, "unreadable pointer image", *reading->bitmap_error);
        // An image from an older buffer still counts if the newer ones only moved it.
        if (!reading->meta.image && cursor) reading->meta.image = std::move(cursor->image);
        cursor = std::move(reading->meta);
      }
      if (has_picture(spa)) picture = &spa;
    }

    std::optional<media::CapturedFrame> frame;
    if (picture) {
      const auto frame_size = size();
      if (frame_size) {
        auto copied = copy_frame(*picture, *frame_size, format_, *pool_);
        if (copied) {
          frame = std::move(*copied);
        } else {
          warn_once(frame_warned_, "unreadable frame", copied.error());
        }
      }
    }
    for (pw_buffer* buffer : waiting_) pw_stream_queue_buffer(stream_, buffer);

    if (cursor && callbacks_.cursor) callbacks_.cursor(*cursor);
    if (frame && callbacks_.frame) callbacks_.frame(std::move(*frame));
  }

  // Bad data tends to repeat with every buffer: one line tells the story.
  static void warn_once(bool& warned, std::string_view message, const std::string& error) {
    if (warned) return;
    warned = true;
    log::warn(kTarget, message, {log::field("error", error)});
  }

  static const pw_core_events kCoreEvents;
  static const pw_stream_events kStreamEvents;
  static const pw_registry_events kRegistryEvents;

  PipeWireCallbacks callbacks_;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook core_listener_{};
  spa_hook registry_listener_{};
  spa_hook stream_listener_{};
  std::uint32_t node_id_ = SPA_ID_INVALID;
  bool node_seen_ = false;

  // The handshake `connect` waits for.
  int sync_seq_ = 0;
  bool synced_ = false;
  bool connection_lost_ = false;
  std::optional<std::string> connect_failure_;
  bool connected_ = false;
  bool ended_ = false;

  std::uint32_t format_ = SPA_VIDEO_FORMAT_UNKNOWN;
  mutable std::mutex size_mutex_;
  std::optional<media::FrameSize> size_;
  std::shared_ptr<FrameBufferPool> pool_ = std::make_shared<FrameBufferPool>();
  std::vector<pw_buffer*> waiting_;
  bool cursor_warned_ = false;
  bool frame_warned_ = false;
};

const pw_core_events PipeWireStream::Impl::kCoreEvents = {
    .version = PW_VERSION_CORE_EVENTS,
    .done = [](void* self, std::uint32_t id, int seq) { static_cast<Impl*>(self)->on_core_done(id, seq); },
    .error = [](void* self, std::uint32_t id, int /*seq*/, int res,
                const char* message) { static_cast<Impl*>(self)->on_core_error(id, res, message); },
};

const pw_stream_events PipeWireStream::Impl::kStreamEvents = {
    .version = PW_VERSION_STREAM_EVENTS,
    .state_changed = [](void* self, pw_stream_state /*old*/, pw_stream_state state,
                        const char* error) { static_cast<Impl*>(self)->on_state_changed(state, error); },
    .param_changed = [](void* self, std::uint32_t id,
                        const spa_pod* param) { static_cast<Impl*>(self)->on_param_changed(id, param); },
    .process = [](void* self) { static_cast<Impl*>(self)->on_process(); },
};

const pw_registry_events PipeWireStream::Impl::kRegistryEvents = {
    .version = PW_VERSION_REGISTRY_EVENTS,
    .global = [](void* self, std::uint32_t id, std::uint32_t /*permissions*/, const char* type,
                 std::uint32_t /*version*/,
                 const spa_dict* /*props*/) { static_cast<Impl*>(self)->on_global(id, type); },
    .global_remove = [](void* self, std::uint32_t id) { static_cast<Impl*>(self)->on_global_remove(id); },
};

Result<std::unique_ptr<PipeWireStream>> PipeWireStream::open(int pipewire_fd, std::uint32_t node_id,
                                                             PipeWireCallbacks callbacks) {
  auto impl = std::make_unique<Impl>(std::move(callbacks));
  if (auto connected = impl->connect(pipewire_fd, node_id); !connected) return connected.failure();
  return std::unique_ptr<PipeWireStream>(new PipeWireStream(std::move(impl)));
}

PipeWireStream::PipeWireStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PipeWireStream::~PipeWireStream() = default;

std::optional<media::FrameSize> PipeWireStream::size() const { return impl_->size(); }

}  // namespace zelbra::platform::wayland
