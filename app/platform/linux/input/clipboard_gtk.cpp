// The X11 CLIPBOARD through GTK. Requests to the owner are asynchronous on the UI thread; the
// calling thread waits for each answer with its own deadline, so an owner that never answers
// neither blocks the UI thread nor the caller for long.
#include "platform/clipboard.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/linux/desktop/pending_answer.h"
#include "platform/ui_thread.h"

namespace qw::platform {

namespace {

// Targets that are requests of the selection protocol or X resource handles rather than data;
// their bytes mean nothing once the owner is gone.
constexpr std::array<std::string_view, 12> NOT_SAVED_TARGETS = {
    "TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "DELETE", "INSERT_SELECTION", "INSERT_PROPERTY",
    "PIXMAP", "BITMAP", "DRAWABLE", "COLORMAP", "WINDOW"};

using TargetList = std::vector<std::string>;
using Contents = std::optional<ClipboardEntry>;  // nullopt: the owner refused this target

GtkClipboard* clipboard()
{
    return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
}

std::string atom_name(GdkAtom atom)
{
    gchar* name = gdk_atom_name(atom);
    std::string text = name ? name : "";
    g_free(name);
    return text;
}

void on_targets(GtkClipboard*, GdkAtom* atoms, gint count, gpointer data)
{
    std::unique_ptr<std::shared_ptr<Pending<TargetList>>> pending(static_cast<std::shared_ptr<Pending<TargetList>>*>(data));
    TargetList targets;
    for (gint i = 0; atoms != nullptr && i < count; ++i)
        targets.push_back(atom_name(atoms[i]));
    (*pending)->fulfil(std::move(targets));
}

void on_contents(GtkClipboard*, GtkSelectionData* selection, gpointer data)
{
    std::unique_ptr<std::shared_ptr<Pending<Contents>>> pending(static_cast<std::shared_ptr<Pending<Contents>>*>(data));
    const gint length = gtk_selection_data_get_length(selection);
    if (length < 0) {
        (*pending)->fulfil(std::nullopt);
        return;
    }
    ClipboardEntry entry;
    entry.target = atom_name(gtk_selection_data_get_target(selection));
    entry.type = atom_name(gtk_selection_data_get_data_type(selection));
    entry.format = gtk_selection_data_get_format(selection);
    const guchar* bytes = gtk_selection_data_get_data(selection);
    entry.data.assign(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    (*pending)->fulfil(std::move(entry));
}

bool saved_target(std::string_view target)
{
    return std::find(NOT_SAVED_TARGETS.begin(), NOT_SAVED_TARGETS.end(), target) == NOT_SAVED_TARGETS.end();
}

bool ensure_ui_thread()
{
    return start_ui_thread().has_value();
}

// The saved entries while they are offered again; freed by GTK when someone else takes over.
struct Offer {
    std::vector<ClipboardEntry> entries;
};

void offer_entry(GtkClipboard*, GtkSelectionData* selection, guint index, gpointer data)
{
    const auto* offer = static_cast<const Offer*>(data);
    if (index >= offer->entries.size())
        return;
    const ClipboardEntry& entry = offer->entries[index];
    gtk_selection_data_set(selection, gdk_atom_intern(entry.type.c_str(), FALSE), entry.format,
                           reinterpret_cast<const guchar*>(entry.data.data()), static_cast<gint>(entry.data.size()));
}

void free_offer(GtkClipboard*, gpointer data)
{
    delete static_cast<Offer*>(data);
}

}  // namespace

namespace {

std::mutex last_save_mutex;
std::optional<ClipboardSaveRecord> last_save;  // guarded by last_save_mutex

// Waits for the pending answer until the limit has passed since the wait began, and records
// the wait.
template<typename Value>
std::optional<Value> wait_for_owner(Pending<Value>& pending, std::chrono::milliseconds limit, std::string target,
                                    ClipboardSaveRecord& record)
{
    ClipboardWait wait{std::move(target), std::chrono::steady_clock::now()};
    wait.deadline = wait.waited_from + limit;
    auto answer = pending.wait_until(wait.deadline);
    wait.ended = std::chrono::steady_clock::now();
    wait.answered = answer.has_value();
    record.gave_up = !wait.answered;
    record.waits.push_back(std::move(wait));
    return answer;
}

std::vector<ClipboardEntry> save_with_record(const ClipboardSaveLimits& limits, ClipboardSaveRecord& record)
{
    auto targets_pending = std::make_shared<Pending<TargetList>>();
    if (!post_to_ui_thread([targets_pending] {
            gtk_clipboard_request_targets(clipboard(), on_targets, new std::shared_ptr<Pending<TargetList>>(targets_pending));
        }))
        return {};
    const auto targets = wait_for_owner(*targets_pending, limits.targets_timeout, "", record);
    if (!targets)
        return {};

    std::vector<ClipboardEntry> saved;
    std::vector<std::string> seen;
    for (const std::string& target : *targets) {
        if (!saved_target(target) || std::find(seen.begin(), seen.end(), target) != seen.end())
            continue;
        seen.push_back(target);

        auto contents_pending = std::make_shared<Pending<Contents>>();
        (void)post_to_ui_thread([contents_pending, target] {
            gtk_clipboard_request_contents(clipboard(), gdk_atom_intern(target.c_str(), FALSE), on_contents,
                                           new std::shared_ptr<Pending<Contents>>(contents_pending));
        });
        auto contents = wait_for_owner(*contents_pending, limits.data_timeout, target, record);
        if (!contents)
            break;  // the owner stopped answering; what it sent so far is kept
        if (!*contents)
            continue;
        const std::size_t size = (*contents)->data.size();
        if (size < limits.min_bytes || size > limits.max_bytes)
            continue;
        (*contents)->target = target;
        saved.push_back(std::move(**contents));
    }
    return saved;
}

}  // namespace

std::vector<ClipboardEntry> save_clipboard(const ClipboardSaveLimits& limits)
{
    if (!ensure_ui_thread())
        return {};
    ClipboardSaveRecord record{limits};
    std::vector<ClipboardEntry> saved = save_with_record(limits, record);
    if (!record.waits.empty()) {
        std::lock_guard lock(last_save_mutex);
        last_save = std::move(record);
    }
    return saved;
}

std::optional<ClipboardSaveRecord> last_clipboard_save()
{
    std::lock_guard lock(last_save_mutex);
    return last_save;
}

namespace {

// Offers the entries as the clipboard's content, from the UI thread.
bool offer(std::vector<ClipboardEntry> entries)
{
    if (!ensure_ui_thread())
        return false;
    auto offered = std::make_shared<std::vector<ClipboardEntry>>(std::move(entries));
    return run_on_ui_thread([offered] {
        std::vector<GtkTargetEntry> targets;
        targets.reserve(offered->size());
        for (guint i = 0; i < offered->size(); ++i)
            targets.push_back({const_cast<gchar*>((*offered)[i].target.c_str()), 0, i});
        // GTK copies the target names; the strings they point into move along with the vector's buffer.
        auto* owned = new Offer{std::move(*offered)};
        if (!gtk_clipboard_set_with_data(clipboard(), targets.data(), static_cast<guint>(targets.size()), offer_entry,
                                         free_offer, owned))
            delete owned;
    });
}

}  // namespace

bool set_clipboard_text(std::string_view utf8)
{
    // X11 text is LF-separated: a CR LF pair becomes LF, a lone CR stays as it is.
    std::string text;
    text.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        if (utf8[i] == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n')
            continue;
        text.push_back(utf8[i]);
    }
    // The text targets are offered by hand: GTK's own text offer turns line ends into CR LF
    // for "text/plain" readers.
    std::vector<ClipboardEntry> entries{
        {"UTF8_STRING", "UTF8_STRING", 8, text},
        {"text/plain;charset=utf-8", "text/plain;charset=utf-8", 8, text},
        {"TEXT", "UTF8_STRING", 8, text},
    };
    // Old clients that only read Latin-1 get it when the text fits.
    gsize written = 0;
    if (gchar* latin1 = g_convert(text.data(), static_cast<gssize>(text.size()), "ISO-8859-1", "UTF-8", nullptr,
                                  &written, nullptr)) {
        entries.push_back({"STRING", "STRING", 8, std::string(latin1, written)});
        g_free(latin1);
    }
    return offer(std::move(entries));
}

bool restore_clipboard(std::vector<ClipboardEntry> entries)
{
    if (entries.empty())
        return true;
    return offer(std::move(entries));
}

}  // namespace qw::platform
