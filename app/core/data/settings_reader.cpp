// The reader of the settings file. It walks the JSON events itself instead of building a
// document, because the rules need what a document loses: repeated keys are errors, the top
// level may be an object or an array, and skipped values may nest arbitrarily deep.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/data/settings.h"

namespace qw {

namespace {

using json = nlohmann::json;

// The fields a value can be read into; Skip swallows the value of an unknown key.
enum class Field { Taste, Sprache, Korrektur, Einfuegen, Verlauf, Text, Zeit, Datum, Skip };

// The shape of one SAX event as value() sees it; the payload travels separately, a string through
// a pointer and a boolean as a flag, while numbers, null and binary carry none because no field
// accepts them.
enum class ValueKind { String, Boolean, Number, Null, Binary, ObjectStart, ArrayStart };

// Settings reads a whole settings document; History reads a bare array of entries, as
// read_history_list does.
enum class Mode { Settings, History };

// Gives the JSON key of each field; key() matches incoming names against it, and error messages
// quote it. Skip has no key, so no name can match it.
const char* field_name(Field field)
{
    switch (field) {
    case Field::Taste: return "taste";
    case Field::Sprache: return "sprache";
    case Field::Korrektur: return "korrektur";
    case Field::Einfuegen: return "einfuegen";
    case Field::Verlauf: return "verlauf";
    case Field::Text: return "text";
    case Field::Zeit: return "zeit";
    case Field::Datum: return "datum";
    case Field::Skip: return "";
    }
    return "";
}

// The order in which the array form of the settings assigns its elements: the first element is
// taste, the fifth verlauf, and a sixth is rejected.
constexpr Field SETTINGS_ORDER[] = {Field::Taste, Field::Sprache, Field::Korrektur, Field::Einfuegen,
                                    Field::Verlauf};
// The same for an entry in array form: ["Hallo", "09:15"] gives text and zeit and leaves datum
// empty.
constexpr Field ENTRY_ORDER[] = {Field::Text, Field::Zeit, Field::Datum};

// Receives nlohmann's parse events and keeps a stack of frames, one per open container, so that
// each event is routed by the innermost frame. A callback returning false stops sax_parse, and
// error_ then holds the reason.
class SettingsSax {
public:
    // The Root frame sits at the bottom, so the first value already finds a frame to route it.
    explicit SettingsSax(Mode mode) : mode_(mode) { frames_.push_back({FrameKind::Root}); }

    Cfg& settings() { return settings_; }
    std::vector<Eintrag>& history() { return history_; }
    const std::string& error() const { return error_; }

    // nlohmann's SAX interface.
    bool null() { return value(ValueKind::Null); }
    bool boolean(bool flag) { return value(ValueKind::Boolean, nullptr, flag); }
    bool number_integer(json::number_integer_t) { return value(ValueKind::Number); }
    bool number_unsigned(json::number_unsigned_t) { return value(ValueKind::Number); }
    bool number_float(json::number_float_t, const std::string&) { return value(ValueKind::Number); }
    bool string(std::string& text) { return value(ValueKind::String, &text); }
    bool binary(json::binary_t&) { return value(ValueKind::Binary); }
    bool start_object(std::size_t) { return value(ValueKind::ObjectStart); }
    bool start_array(std::size_t) { return value(ValueKind::ArrayStart); }
    bool key(std::string& name);
    bool end_object();
    bool end_array();
    // The first message recorded wins; returning false ends the parse.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& exception)
    {
        if (error_.empty())
            error_ = exception.what();
        return false;
    }

private:
    // Root holds the single top value; TopObject and TopArray are the settings in either form;
    // History is the verlauf array; EntryObject and EntryArray are one entry; Skip covers an
    // ignored container and everything inside it.
    enum class FrameKind { Root, TopObject, TopArray, History, EntryObject, EntryArray, Skip };

    struct Frame {
        FrameKind kind;
        Field pending = Field::Skip;  // objects: the field the next value goes to
        std::size_t index = 0;        // arrays: elements seen so far; Skip: nesting depth
        // Bits are indexed by the Field value, so Taste is bit 0 and Datum bit 7.
        std::uint32_t seen = 0;       // objects: bit per field already read
        // Filled by assign() while this frame is an entry, and moved into history_ when the entry
        // closes.
        Eintrag entry;                // the entry being read
    };

    bool value(ValueKind kind, std::string* text = nullptr, bool flag = false);
    bool assign(Field field, ValueKind kind, std::string* text, bool flag);
    bool fail(std::string message)
    {
        error_ = std::move(message);
        return false;
    }
    // Marks a known key as read and directs the next value to it; a second "sprache" in the same
    // object finds its bit already set and fails with the key named.
    bool claim(Frame& frame, Field field)
    {
        std::uint32_t bit = 1u << static_cast<unsigned>(field);
        if (frame.seen & bit)
            return fail(std::string("Schlüssel \"") + field_name(field) + "\" doppelt");
        frame.seen |= bit;
        frame.pending = field;
        return true;
    }

    Mode mode_;
    std::vector<Frame> frames_;
    Cfg settings_;
    std::vector<Eintrag> history_;
    std::string error_;
};

// Keys matter only in the settings object and in entry objects; an unknown key sets pending to
// Skip, so its value is swallowed however deeply it nests.
bool SettingsSax::key(std::string& name)
{
    Frame& frame = frames_.back();
    switch (frame.kind) {
    case FrameKind::TopObject:
        for (Field field : SETTINGS_ORDER)
            if (name == field_name(field))
                return claim(frame, field);
        frame.pending = Field::Skip;
        return true;
    case FrameKind::EntryObject:
        for (Field field : ENTRY_ORDER)
            if (name == field_name(field))
                return claim(frame, field);
        frame.pending = Field::Skip;
        return true;
    default:
        return true;  // keys inside skipped values
    }
}

// Routes every value and container start by the innermost frame: the root opens the top container,
// objects use the pending field, arrays take the next field by position, the history array opens
// entries, and Skip only counts nesting.
bool SettingsSax::value(ValueKind kind, std::string* text, bool flag)
{
    Frame& frame = frames_.back();
    switch (frame.kind) {
    case FrameKind::Root:
        if (mode_ == Mode::Settings) {
            if (kind == ValueKind::ObjectStart) {
                frames_.push_back({FrameKind::TopObject});
                return true;
            }
            if (kind == ValueKind::ArrayStart) {
                frames_.push_back({FrameKind::TopArray});
                return true;
            }
            return fail("Die Einstellungen sind weder Objekt noch Liste");
        }
        // In History mode the root itself is the verlauf array, so it goes through the same type
        // check as the settings key.
        return assign(Field::Verlauf, kind, text, flag);
    case FrameKind::TopObject:
    case FrameKind::EntryObject:
        return assign(frame.pending, kind, text, flag);
    case FrameKind::TopArray:
        // index counts the elements already assigned, so it is also the position of the next one.
        if (frame.index >= std::size(SETTINGS_ORDER))
            return fail("Zu viele Elemente in der Einstellungsliste");
        return assign(SETTINGS_ORDER[frame.index++], kind, text, flag);
    case FrameKind::EntryArray:
        if (frame.index >= std::size(ENTRY_ORDER))
            return fail("Zu viele Elemente in einem Verlaufseintrag");
        return assign(ENTRY_ORDER[frame.index++], kind, text, flag);
    case FrameKind::History:
        if (kind == ValueKind::ObjectStart) {
            frames_.push_back({FrameKind::EntryObject});
            return true;
        }
        if (kind == ValueKind::ArrayStart) {
            frames_.push_back({FrameKind::EntryArray});
            return true;
        }
        return fail("Ein Verlaufseintrag ist weder Objekt noch Liste");
    // A container nested inside a skipped value deepens the count; scalars need nothing.
    case FrameKind::Skip:
        if (kind == ValueKind::ObjectStart || kind == ValueKind::ArrayStart)
            ++frame.index;
        return true;
    }
    return true;
}

// Checks the event's type against the field and stores the value; containers are accepted only
// where a frame is pushed for them, which is verlauf or anything skipped.
bool SettingsSax::assign(Field field, ValueKind kind, std::string* text, bool flag)
{
    auto wrong_type = [&] { return fail(std::string("Falscher Typ für \"") + field_name(field) + "\""); };
    switch (field) {
    case Field::Skip:
        if (kind == ValueKind::ObjectStart || kind == ValueKind::ArrayStart)
            frames_.push_back({FrameKind::Skip, Field::Skip, 1});
        return true;
    case Field::Taste:
    case Field::Sprache:
        if (kind != ValueKind::String)
            return wrong_type();
        (field == Field::Taste ? settings_.taste : settings_.sprache) = std::move(*text);
        return true;
    case Field::Korrektur:
    case Field::Einfuegen:
        if (kind != ValueKind::Boolean)
            return wrong_type();
        (field == Field::Korrektur ? settings_.korrektur : settings_.einfuegen) = flag;
        return true;
    case Field::Verlauf:
        if (kind != ValueKind::ArrayStart)
            return fail("\"verlauf\" ist keine Liste");
        frames_.push_back({FrameKind::History});
        return true;
    case Field::Text:
    case Field::Zeit:
    case Field::Datum: {
        if (kind != ValueKind::String)
            return wrong_type();
        // The innermost frame is the entry here, because these fields are only assigned from an
        // entry frame and nothing is pushed for a string.
        Eintrag& entry = frames_.back().entry;
        (field == Field::Text ? entry.text : field == Field::Zeit ? entry.zeit : entry.datum) = std::move(*text);
        return true;
    }
    }
    return true;
}

// Closing a Skip container only lowers its depth; closing an entry object commits the entry; any
// other object simply pops.
bool SettingsSax::end_object()
{
    Frame& frame = frames_.back();
    if (frame.kind == FrameKind::Skip) {
        if (--frame.index == 0)
            frames_.pop_back();
        return true;
    }
    if (frame.kind == FrameKind::EntryObject) {
        // An object entry must have had a text key; zeit and datum may be missing and then stay
        // empty.
        if (!(frame.seen & (1u << static_cast<unsigned>(Field::Text))))
            return fail("Verlaufseintrag ohne \"text\"");
        history_.push_back(std::move(frame.entry));
    }
    frames_.pop_back();
    return true;
}

bool SettingsSax::end_array()
{
    Frame& frame = frames_.back();
    if (frame.kind == FrameKind::Skip) {
        if (--frame.index == 0)
            frames_.pop_back();
        return true;
    }
    if (frame.kind == FrameKind::EntryArray) {
        // An entry array needs at least its first element, which is the text.
        if (frame.index == 0)
            return fail("Leerer Verlaufseintrag");
        history_.push_back(std::move(frame.entry));
    }
    frames_.pop_back();
    return true;
}

// The value must begin with the given brackets after JSON whitespace. Checked here because the
// JSON library would silently skip a byte-order mark, which the file format does not allow.
bool starts_with_container(std::string_view text, std::string_view allowed)
{
    // Only JSON's four whitespace characters are skipped, so a leading byte-order mark or any
    // other byte fails here; an all-blank text gives npos and fails too.
    std::size_t first = text.find_first_not_of(" \t\n\r");
    return first != std::string_view::npos && allowed.find(text[first]) != std::string_view::npos;
}

bool run(SettingsSax& sax, std::string_view text)
{
    // strict makes text after the one value an error, and comments are not accepted.
    return json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, /*strict=*/true,
                           /*ignore_comments=*/false);
}

std::string failure(const SettingsSax& sax)
{
    // Falls back to a generic message when no reason was recorded.
    return sax.error().empty() ? std::string("Ungültiges JSON") : sax.error();
}

}  // namespace

// A settings document may be an object with named keys or an array of up to five values in
// SETTINGS_ORDER; fields not given keep the Cfg defaults.
std::expected<Cfg, std::string> parse_settings(std::string_view text)
{
    if (!starts_with_container(text, "{["))
        return std::unexpected("Die Einstellungen beginnen nicht mit { oder [");
    SettingsSax sax(Mode::Settings);
    if (!run(sax, text))
        return std::unexpected(failure(sax));
    Cfg settings = std::move(sax.settings());
    // Entries were collected apart from settings_, so they are moved in here; a document without
    // verlauf gives an empty history.
    settings.verlauf = std::move(sax.history());
    return settings;
}

std::expected<std::vector<Eintrag>, std::string> read_history_list(std::string_view text)
{
    // Checked before parsing, so a leading byte-order mark is rejected with the same message as
    // any other non-array.
    if (!starts_with_container(text, "["))
        return std::unexpected("\"verlauf\" ist keine Liste");
    SettingsSax sax(Mode::History);
    if (!run(sax, text))
        return std::unexpected(failure(sax));
    return std::move(sax.history());
}

}  // namespace qw
