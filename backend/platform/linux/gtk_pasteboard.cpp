#include "platform/linux/gtk_pasteboard.h"

#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <utility>
#include <mutex>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "platform/linux/image_header.h"

namespace mirelo::platform::linux_layer {

namespace {

constexpr const char* GNOME_COPIED_FILES = "x-special/gnome-copied-files";
constexpr const char* URI_LIST = "text/uri-list";
constexpr const char* HTML = "text/html";

GdkAtom selection_atom(Selection which) {
  return which == Selection::Primary ? GDK_SELECTION_PRIMARY : GDK_SELECTION_CLIPBOARD;
}

GtkClipboard* clipboard_of(Selection which) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return nullptr;
  return gtk_clipboard_get_for_display(display, selection_atom(which));
}

using Clock = std::chrono::steady_clock;

/// Whether the owner is alive: set once it has answered which kinds it offers. Shared with the
/// GTK callbacks, which may arrive after the reader has given up.
struct Liveness {
  std::atomic<bool> answered{false};
  std::atomic<Clock::rep> answered_at{0};
  void owner_answered() {
    answered_at = Clock::now().time_since_epoch().count();
    answered = true;
  }
};

/// One answer of the clipboard owner, awaited with a deadline.
template <class T>
struct Reply : Liveness {
  std::mutex mutex;
  std::condition_variable arrived;
  bool done = false;
  std::optional<T> value;

  void deliver(std::optional<T> v) {
    {
      std::lock_guard lock(mutex);
      value = std::move(v);
      done = true;
    }
    arrived.notify_all();
  }
};

template <class T>
using ReplyHandle = std::shared_ptr<Reply<T>>;

Clock::time_point at(Clock::rep ticks) { return Clock::time_point(Clock::duration(ticks)); }

/// Starts the request on the main thread and waits for its answer; running out of patience reads
/// as absent. Until the owner has answered, the first-answer limit applies. Once it has, it is
/// delivering: a large image is encoded and then sent in many pieces, so the read goes on as long
/// as the last sign of the transfer is more recent than the delivery limit.
template <class T>
std::optional<T> await(const MainThread& main, const ReadPatience& patience,
                       const std::atomic<Clock::rep>& transfer_activity,
                       const std::function<void(ReplyHandle<T>)>& start) {
  auto reply = std::make_shared<Reply<T>>();
  const auto started = Clock::now();
  auto deadline = [&] {
    if (!reply->answered) return started + patience.first_answer;
    return std::max(at(reply->answered_at), at(transfer_activity)) + patience.delivery;
  };
  if (main.is_current()) {
    // Reads from the main thread itself: keep the loop turning until the owner has answered.
    start(reply);
    while (Clock::now() < deadline()) {
      {
        std::lock_guard lock(reply->mutex);
        if (reply->done) break;
      }
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(500);
    }
  } else {
    main.post([start, reply] { start(reply); });
  }
  std::unique_lock lock(reply->mutex);
  while (!reply->done) {
    const auto limit = deadline();
    if (Clock::now() >= limit) return std::nullopt;
    reply->arrived.wait_until(lock, limit);
  }
  return std::move(reply->value);
}

// Main-thread steps of a read, chained through GTK's callbacks so that a worker waits only once
// per read, however many answers of the owner it takes.
using Targets = std::vector<std::string>;
template <class T>
using Then = std::function<void(std::optional<T>)>;

template <class T>
gpointer hold(Then<T> next) {
  return new Then<T>(std::move(next));
}
template <class T>
void finish(gpointer data, std::optional<T> value) {
  std::unique_ptr<Then<T>> next(static_cast<Then<T>*>(data));
  (*next)(std::move(value));
}

/// The owner's list of offered kinds; its answer shows that the owner is alive.
void targets_then(Selection which, std::shared_ptr<Liveness> owner, Then<Targets> next) {
  GtkClipboard* clipboard = clipboard_of(which);
  if (!clipboard) return next(std::nullopt);
  struct Step {
    std::shared_ptr<Liveness> owner;
    Then<Targets> next;
  };
  gtk_clipboard_request_targets(
      clipboard,
      [](GtkClipboard*, GdkAtom* atoms, gint count, gpointer data) {
        std::unique_ptr<Step> step(static_cast<Step*>(data));
        if (!atoms || count <= 0) return step->next(std::nullopt);
        step->owner->owner_answered();
        Targets names;
        for (gint i = 0; i < count; ++i) {
          gchar* name = gdk_atom_name(atoms[i]);
          names.emplace_back(name);
          g_free(name);
        }
        step->next(std::move(names));
      },
      new Step{std::move(owner), std::move(next)});
}

void contents_then(Selection which, const char* target, Then<std::string> next) {
  GtkClipboard* clipboard = clipboard_of(which);
  if (!clipboard) return next(std::nullopt);
  gtk_clipboard_request_contents(
      clipboard, gdk_atom_intern(target, FALSE),
      [](GtkClipboard*, GtkSelectionData* selection, gpointer data) {
        const gint length = selection ? gtk_selection_data_get_length(selection) : -1;
        if (length < 0) return finish<std::string>(data, std::nullopt);
        const guchar* bytes = gtk_selection_data_get_data(selection);
        finish<std::string>(data, std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
      },
      hold(std::move(next)));
}

void text_then(Selection which, Then<std::string> next) {
  GtkClipboard* clipboard = clipboard_of(which);
  if (!clipboard) return next(std::nullopt);
  gtk_clipboard_request_text(
      clipboard,
      [](GtkClipboard*, const gchar* text, gpointer data) {
        finish<std::string>(data, text ? std::optional<std::string>(text) : std::nullopt);
      },
      hold(std::move(next)));
}

std::optional<RgbaImage> to_rgba(GdkPixbuf* pixbuf) {
  if (!pixbuf || gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(pixbuf) != 8)
    return std::nullopt;
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  if (!rgba) return std::nullopt;
  RgbaImage image;
  image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
  image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(rgba));
  const std::size_t row = std::size_t(image.width) * 4;
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
  image.pixels.resize(row * image.height);
  // Rows may be padded past width × 4 bytes; copy each one on its own.
  for (std::uint32_t y = 0; y < image.height; ++y)
    std::memcpy(image.pixels.data() + row * y, pixels + stride * y, row);
  g_object_unref(rgba);
  return image;
}

/// The decoded image of an owner's bytes, when their header claims no more than `max_pixels`
/// and the pixels hold what the header claims. The caller unrefs it.
GdkPixbuf* decode_pixbuf(const EncodedImage& encoded, std::uint64_t max_pixels) {
  const auto size = image_size(encoded.bytes);
  if (!size || size->pixels() > max_pixels) return nullptr;
  GInputStream* stream =
      g_memory_input_stream_new_from_data(encoded.bytes.data(), static_cast<gssize>(encoded.bytes.size()), nullptr);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
  g_object_unref(stream);
  if (pixbuf && (std::uint32_t(gdk_pixbuf_get_width(pixbuf)) != size->width ||
                 std::uint32_t(gdk_pixbuf_get_height(pixbuf)) != size->height)) {
    g_object_unref(pixbuf);
    return nullptr;
  }
  return pixbuf;
}

bool offers(const Targets& targets, std::string_view name) {
  for (const auto& target : targets)
    if (target == name) return true;
  return false;
}

std::vector<GdkAtom> to_atoms(const Targets& targets) {
  std::vector<GdkAtom> atoms;
  for (const auto& target : targets) atoms.push_back(gdk_atom_intern(target.c_str(), FALSE));
  return atoms;
}

bool offers_image(const Targets& targets) {
  auto atoms = to_atoms(targets);
  return gtk_targets_include_image(atoms.data(), static_cast<gint>(atoms.size()), FALSE);
}

/// The image kind to ask for: PNG, which loses nothing, before the others the loaders read.
std::optional<std::string> image_target(const Targets& targets) {
  for (const char* preferred : {"image/png", "image/jpeg", "image/gif", "image/bmp"})
    if (offers(targets, preferred)) return preferred;
  for (const auto& target : targets)
    if (offers_image({target})) return target;
  return std::nullopt;
}

bool offers_text(const Targets& targets) {
  auto atoms = to_atoms(targets);
  return gtk_targets_include_text(atoms.data(), static_cast<gint>(atoms.size()));
}

/// Browsers put text/html as UTF-16 with a byte-order mark; everyone else as UTF-8.
std::string html_to_utf8(std::string bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF))) {
    const bool little = b[0] == 0xFF;
    std::vector<gunichar2> units;
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
      units.push_back(little ? gunichar2(b[i] | (b[i + 1] << 8)) : gunichar2((b[i] << 8) | b[i + 1]));
    glong written = 0;
    gchar* utf8 = g_utf16_to_utf8(units.data(), static_cast<glong>(units.size()), nullptr, &written, nullptr);
    if (!utf8) return {};
    std::string out(utf8, static_cast<std::size_t>(written));
    g_free(utf8);
    bytes = std::move(out);
  }
  while (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
  return bytes;
}

/// The action line that opens x-special/gnome-copied-files.
FileAction action_of(std::string_view gnome_list) {
  return gnome_list.substr(0, gnome_list.find_first_of("\r\n")) == "cut" ? FileAction::Cut : FileAction::Copy;
}

std::vector<std::string> paths_from_uris(std::string_view list, bool skip_first_line) {
  std::vector<std::string> paths;
  bool first = true;
  while (!list.empty()) {
    const auto end = list.find_first_of("\r\n");
    std::string line(list.substr(0, end));
    list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
    while (!line.empty() && line.back() == '\0') line.pop_back();
    if (std::exchange(first, false) && skip_first_line) continue;
    if (line.empty() || line[0] == '#') continue;
    if (gchar* path = g_filename_from_uri(line.c_str(), nullptr, nullptr)) {
      paths.emplace_back(path);
      g_free(path);
    }
  }
  return paths;
}

// ---- writing: one owner offering every target of the kind ----------------------------------

enum OfferKind : guint { OFFER_RAW = 1, OFFER_TEXT = 2, OFFER_IMAGE = 3, OFFER_ENCODED = 4, OFFER_CONVERTED = 5 };

struct Offer {
  std::vector<std::pair<std::string, std::string>> raw;  // target name → bytes
  std::optional<std::string> text;
  GdkPixbuf* image = nullptr;
  /// Another program's image as it came: its own kind is served from these bytes, and the other
  /// image kinds GTK knows are converted from them when asked for, if it is small enough.
  std::optional<EncodedImage> encoded;
  bool convertible = false;
  ~Offer() {
    if (image) g_object_unref(image);
  }
};

void answer_request(GtkClipboard*, GtkSelectionData* selection, guint kind, gpointer data) {
  const auto* offer = static_cast<const Offer*>(data);
  switch (kind) {
    case OFFER_RAW: {
      GdkAtom target = gtk_selection_data_get_target(selection);
      gchar* name = gdk_atom_name(target);
      for (const auto& [offered, bytes] : offer->raw) {
        if (offered == name) {
          gtk_selection_data_set(selection, target, 8, reinterpret_cast<const guchar*>(bytes.data()),
                                 static_cast<gint>(bytes.size()));
          break;
        }
      }
      g_free(name);
      break;
    }
    case OFFER_TEXT:
      if (offer->text)
        gtk_selection_data_set_text(selection, offer->text->data(), static_cast<gint>(offer->text->size()));
      break;
    case OFFER_IMAGE:
      if (offer->image) gtk_selection_data_set_pixbuf(selection, offer->image);
      break;
    case OFFER_ENCODED:
      if (offer->encoded)
        gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                               reinterpret_cast<const guchar*>(offer->encoded->bytes.data()),
                               static_cast<gint>(offer->encoded->bytes.size()));
      break;
    case OFFER_CONVERTED:
      // Decoded for this request only: holding the pixels would cost what the bytes spare.
      if (offer->encoded && offer->convertible) {
        if (GdkPixbuf* pixbuf = decode_pixbuf(*offer->encoded, MAX_CONVERTED_PIXELS)) {
          gtk_selection_data_set_pixbuf(selection, pixbuf);
          g_object_unref(pixbuf);
        }
      }
      break;
  }
}

void drop_offer(GtkClipboard*, gpointer data) { delete static_cast<Offer*>(data); }

std::expected<void, std::string> take_ownership(Selection which, std::unique_ptr<Offer> offer) {
  GtkClipboard* clipboard = clipboard_of(which);
  if (!clipboard) return std::unexpected(std::string(CLIPBOARD_UNSUPPORTED));
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  for (const auto& [name, bytes] : offer->raw) gtk_target_list_add(list, gdk_atom_intern(name.c_str(), FALSE), 0, OFFER_RAW);
  if (offer->text) gtk_target_list_add_text_targets(list, OFFER_TEXT);
  if (offer->image) gtk_target_list_add_image_targets(list, OFFER_IMAGE, TRUE);
  if (offer->encoded) {
    const GdkAtom own = gdk_atom_intern(offer->encoded->type.c_str(), FALSE);
    gtk_target_list_add(list, own, 0, OFFER_ENCODED);
    if (offer->convertible) {
      // Every other kind an image owner of GTK's offers, for requesters that take only those
      // (many read image/png alone).
      GtkTargetList* images = gtk_target_list_new(nullptr, 0);
      gtk_target_list_add_image_targets(images, OFFER_CONVERTED, TRUE);
      gint image_count = 0;
      GtkTargetEntry* image_table = gtk_target_table_new_from_list(images, &image_count);
      for (gint i = 0; i < image_count; ++i) {
        const GdkAtom target = gdk_atom_intern(image_table[i].target, FALSE);
        if (target != own) gtk_target_list_add(list, target, 0, OFFER_CONVERTED);
      }
      gtk_target_table_free(image_table, image_count);
      gtk_target_list_unref(images);
    }
  }
  gint count = 0;
  GtkTargetEntry* table = gtk_target_table_new_from_list(list, &count);
  const gboolean owned = gtk_clipboard_set_with_data(clipboard, table, static_cast<guint>(count), answer_request,
                                                     drop_offer, offer.get());
  gtk_target_table_free(table, count);
  gtk_target_list_unref(list);
  if (!owned) return std::unexpected(std::string(CLIPBOARD_WRITE_REFUSED));
  const Offer* kept = offer.release();  // the clipboard frees it when another owner takes over
  // A clipboard manager keeps the clipboard only; a selection ends with its owner, as it should.
  if (which != Selection::Clipboard) return {};
  // What we own may be the user's own content put back after a paste: when the program quits
  // (the main loop ends), GTK hands it to the clipboard manager, if one runs, so it outlives us.
  // One form of each kind is enough for the manager to serve it again, and spares encoding a
  // large image in every format GTK could offer while the program is quitting.
  std::vector<GtkTargetEntry> storable;
  for (const auto& [name, bytes] : kept->raw) storable.push_back({const_cast<gchar*>(name.c_str()), 0, 0});
  if (kept->text) storable.push_back({const_cast<gchar*>("UTF8_STRING"), 0, 0});
  if (kept->image) storable.push_back({const_cast<gchar*>("image/png"), 0, 0});
  if (kept->encoded) storable.push_back({const_cast<gchar*>(kept->encoded->type.c_str()), 0, 0});
  gtk_clipboard_set_can_store(clipboard, storable.data(), static_cast<gint>(storable.size()));
  return {};
}

std::expected<void, std::string> write_on_main(const MainThread& main, Selection which,
                                               std::unique_ptr<Offer> offer) {
  std::expected<void, std::string> result;
  main.run([&] { result = take_ownership(which, std::move(offer)); });
  return result;
}

}  // namespace

void MainThread::run(const std::function<void()>& work) const {
  if (is_current()) return work();
  struct Job {
    const std::function<void()>* work;
    std::promise<void> done;
  } job{&work, {}};
  auto finished = job.done.get_future();
  // An idle source, not g_main_context_invoke: that one may run the work on this thread when the
  // main loop happens to be between iterations, and GTK must never be touched off the main thread.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* job = static_cast<Job*>(data);
        try {
          (*job->work)();
          job->done.set_value();
        } catch (...) {
          job->done.set_exception(std::current_exception());
        }
        return G_SOURCE_REMOVE;
      },
      &job, nullptr);
  finished.get();
}

void MainThread::post(std::function<void()> work) const {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

namespace {

/// Sees every X event before GTK does: each selection answer (SelectionNotify) and each piece of
/// an incremental transfer (a new value of GTK's transfer property) shows that data is arriving.
GdkFilterReturn watch_transfers(GdkXEvent* native, GdkEvent*, gpointer data) {
  const auto* event = static_cast<const XEvent*>(native);
  const bool piece = event->type == PropertyNotify && event->xproperty.state == PropertyNewValue &&
                     event->xproperty.atom == gdk_x11_get_xatom_by_name_for_display(
                                                  gdk_x11_lookup_xdisplay(event->xany.display), "GDK_SELECTION");
  if (event->type == SelectionNotify || piece)
    static_cast<std::atomic<Clock::rep>*>(data)->store(Clock::now().time_since_epoch().count());
  return GDK_FILTER_CONTINUE;
}

}  // namespace

GtkPasteboard::GtkPasteboard(ReadPatience patience, Selection which) : patience_(patience), which_(which) {}

void GtkPasteboard::start() {
  gdk_window_add_filter(nullptr, watch_transfers, &transfer_activity_);
  // Queued rather than done here: the display opens with the event loop.
  g_idle_add(
      [](gpointer which) -> gboolean {
        if (GtkClipboard* clipboard = clipboard_of(static_cast<Selection>(GPOINTER_TO_INT(which))))
          gtk_clipboard_request_targets(clipboard, [](GtkClipboard*, GdkAtom*, gint, gpointer) {}, nullptr);
        return G_SOURCE_REMOVE;
      },
      GINT_TO_POINTER(static_cast<int>(which_)));
}

GtkPasteboard::~GtkPasteboard() { gdk_window_remove_filter(nullptr, watch_transfers, &transfer_activity_); }

void GtkPasteboard::remember_offered(std::thread::id reader, const std::vector<std::string>& targets) {
  Offered offered{reader, std::chrono::steady_clock::now(), false, false};
  for (const auto& target : targets) {
    offered.image = offered.image || target.starts_with("image/");
    offered.html = offered.html || target == HTML;
  }
  std::lock_guard lock(offered_mutex_);
  offered_ = offered;
}

bool GtkPasteboard::recently_offered_none(bool Offered::*kind) {
  // Only the reads of one snapshot, on one thread within a few milliseconds, share the answer.
  constexpr auto RECENT = std::chrono::milliseconds(50);
  std::lock_guard lock(offered_mutex_);
  return offered_ && offered_->reader == std::this_thread::get_id() &&
         std::chrono::steady_clock::now() - offered_->at < RECENT && !((*offered_).*kind);
}

void GtkPasteboard::forget_offered() {
  std::lock_guard lock(offered_mutex_);
  offered_.reset();
}

CopiedFiles GtkPasteboard::read_files() {
  const Selection which = which_;
  auto files = await<CopiedFiles>(main_, patience_, transfer_activity_, [this, which, reader = std::this_thread::get_id()](ReplyHandle<CopiedFiles> reply) {
    auto deliver = [reply](std::optional<CopiedFiles> files) { reply->deliver(std::move(files)); };
    targets_then(which, reply, [this, which, reader, deliver](std::optional<Targets> targets) {
      if (!targets) return deliver(std::nullopt);
      remember_offered(reader, *targets);
      const bool uri_list = offers(*targets, URI_LIST);
      auto from_uri_list = [which, deliver, uri_list] {
        if (!uri_list) return deliver(std::nullopt);
        contents_then(which, URI_LIST, [deliver](std::optional<std::string> list) {
          if (!list) return deliver(std::nullopt);
          deliver(CopiedFiles{paths_from_uris(*list, false), FileAction::Copy});
        });
      };
      if (!offers(*targets, GNOME_COPIED_FILES)) return from_uri_list();
      contents_then(which, GNOME_COPIED_FILES, [deliver, from_uri_list](std::optional<std::string> list) {
        if (list) {
          if (auto paths = paths_from_uris(*list, true); !paths.empty())
            return deliver(CopiedFiles{std::move(paths), action_of(*list)});
        }
        from_uri_list();
      });
    });
  });
  return files ? std::move(*files) : CopiedFiles{};
}

std::optional<RgbaImage> GtkPasteboard::read_image() {
  if (recently_offered_none(&Offered::image)) return std::nullopt;
  // Only the owner's bytes are awaited, and kept as they are: decoding them would cost what their
  // header claims (a 1.5 MB PNG can claim 20000 × 20000 pixels, 1.6 GB), and take seconds on a
  // busy machine before the paste could go on.
  auto encoded = await<EncodedImage>(main_, patience_, transfer_activity_, [which = which_](ReplyHandle<EncodedImage> reply) {
    auto deliver = [reply](std::optional<EncodedImage> image) { reply->deliver(std::move(image)); };
    targets_then(which, reply, [which, deliver](std::optional<Targets> targets) {
      const auto target = targets ? image_target(*targets) : std::nullopt;
      if (!target) return deliver(std::nullopt);
      contents_then(which, target->c_str(), [deliver, type = *target](std::optional<std::string> bytes) {
        if (!bytes) return deliver(std::nullopt);
        deliver(EncodedImage{type, std::move(*bytes)});
      });
    });
  });
  if (!encoded || encoded->bytes.empty() || encoded->bytes.size() > MAX_IMAGE_BYTES) return std::nullopt;
  const auto size = image_size(encoded->bytes);
  const bool known = encoded->type == "image/png" || encoded->type == "image/jpeg" || encoded->type == "image/gif" ||
                     encoded->type == "image/bmp";
  // Bytes that are not the image they are offered as are no image; a kind whose header is not
  // read here is kept as it came, its size unknown.
  if (known && !size) return std::nullopt;
  RgbaImage image;
  if (size) {
    image.width = size->width;
    image.height = size->height;
  }
  image.encoded = std::move(*encoded);
  return image;
}

std::optional<HtmlContent> GtkPasteboard::read_html() {
  if (recently_offered_none(&Offered::html)) return std::nullopt;
  return await<HtmlContent>(main_, patience_, transfer_activity_, [which = which_](ReplyHandle<HtmlContent> reply) {
    auto deliver = [reply](std::optional<HtmlContent> html) { reply->deliver(std::move(html)); };
    targets_then(which, reply, [which, deliver](std::optional<Targets> targets) {
      if (!targets || !offers(*targets, HTML)) return deliver(std::nullopt);
      const bool with_text = offers_text(*targets);
      contents_then(which, HTML, [which, deliver, with_text](std::optional<std::string> html) {
        if (!html) return deliver(std::nullopt);
        HtmlContent content{html_to_utf8(std::move(*html)), std::nullopt};
        if (!with_text) return deliver(std::move(content));
        text_then(which, [deliver, content](std::optional<std::string> text) mutable {
          content.text = std::move(text);
          deliver(std::move(content));
        });
      });
    });
  });
}

std::optional<std::string> GtkPasteboard::read_text() {
  return await<std::string>(main_, patience_, transfer_activity_, [which = which_](ReplyHandle<std::string> reply) {
    auto deliver = [reply](std::optional<std::string> text) { reply->deliver(std::move(text)); };
    targets_then(which, reply, [which, deliver](std::optional<Targets> targets) {
      // An owner that cannot list its kinds may still hand over text when asked for it.
      if (targets && !offers_text(*targets)) return deliver(std::nullopt);
      text_then(which, deliver);
    });
  });
}

std::expected<void, std::string> GtkPasteboard::clear() {
  forget_offered();
  std::expected<void, std::string> result;
  main_.run([&] {
    GtkClipboard* clipboard = clipboard_of(which_);
    if (!clipboard) {
      result = std::unexpected(std::string(CLIPBOARD_UNSUPPORTED));
      return;
    }
    gtk_clipboard_clear(clipboard);
    // Another program's content goes too: the clipboard is left without an owner. The X server
    // ignores an owner change stamped earlier than the last one, and GTK stamps the write that
    // follows with the time of the event being handled (the click on a menu item), so the clear
    // must not be stamped later than that: the server's "now" would make the write a no-op and
    // leave the clipboard empty. Outside an event GTK asks the server for its time, which is never
    // earlier than a clear made now.
    gtk_selection_owner_set_for_display(gdk_display_get_default(), nullptr, selection_atom(which_),
                                        gtk_get_current_event_time());
  });
  return result;
}

std::expected<void, std::string> GtkPasteboard::write_text(std::string_view text) {
  forget_offered();
  auto offer = std::make_unique<Offer>();
  offer->text = std::string(text);
  return write_on_main(main_, which_, std::move(offer));
}

std::expected<void, std::string> GtkPasteboard::write_html(std::string_view html,
                                                           std::optional<std::string_view> text) {
  forget_offered();
  auto offer = std::make_unique<Offer>();
  offer->raw.emplace_back(HTML, std::string(html));
  if (text) offer->text = std::string(*text);
  return write_on_main(main_, which_, std::move(offer));
}

std::expected<void, std::string> GtkPasteboard::write_files(const std::vector<std::string>& paths,
                                                           FileAction action) {
  forget_offered();
  std::string gnome = action == FileAction::Cut ? "cut" : "copy";
  std::string uri_list;
  for (const auto& path : paths) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) continue;
    gnome += "\n";
    gnome += uri;
    uri_list += uri;
    uri_list += "\r\n";
    g_free(uri);
  }
  auto offer = std::make_unique<Offer>();
  offer->raw.emplace_back(GNOME_COPIED_FILES, std::move(gnome));
  offer->raw.emplace_back(URI_LIST, std::move(uri_list));
  return write_on_main(main_, which_, std::move(offer));
}

std::expected<void, std::string> GtkPasteboard::write_image(const RgbaImage& image) {
  forget_offered();
  if (image.encoded) {
    if (image.encoded->bytes.empty()) return std::unexpected(std::string(CLIPBOARD_WRITE_REFUSED));
    auto offer = std::make_unique<Offer>();
    offer->encoded = image.encoded;
    offer->convertible = image_size(image.encoded->bytes).has_value() &&
                         std::uint64_t(image.width) * image.height <= MAX_CONVERTED_PIXELS;
    return write_on_main(main_, which_, std::move(offer));
  }
  const std::size_t row = std::size_t(image.width) * 4;
  if (image.width == 0 || image.height == 0 || image.pixels.size() != row * image.height)
    return std::unexpected(std::string(CLIPBOARD_WRITE_REFUSED));
  std::expected<void, std::string> result;
  main_.run([&] {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                       static_cast<int>(image.height));
    if (!pixbuf) {
      result = std::unexpected(std::string(CLIPBOARD_WRITE_REFUSED));
      return;
    }
    const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
    guint8* pixels = gdk_pixbuf_get_pixels(pixbuf);
    for (std::uint32_t y = 0; y < image.height; ++y)
      std::memcpy(pixels + stride * y, image.pixels.data() + row * y, row);
    auto offer = std::make_unique<Offer>();
    offer->image = pixbuf;
    result = take_ownership(which_, std::move(offer));
  });
  return result;
}

std::optional<RgbaImage> decoded_pixels(const RgbaImage& image, std::uint64_t max_pixels) {
  if (!image.encoded) return image;
  GdkPixbuf* pixbuf = decode_pixbuf(*image.encoded, max_pixels);
  auto decoded = to_rgba(pixbuf);
  if (pixbuf) g_object_unref(pixbuf);
  return decoded;
}

}  // namespace mirelo::platform::linux_layer
