/*
 * Cleans German dictated text offline with ICU. clean_text turns UTF-8 into UTF-16 and runs fixed
 * steps in order: filler words go, repeated words are dropped, spoken paragraph and line commands
 * become line feeds, blanks before punctuation go, blank runs collapse, the ends are trimmed and
 * sentence starts get capitals. The five patterns are compiled once, with \s widened to every
 * White_Space character, into a function-local static that all threads share. Each replacement
 * makes its own matcher, and a pattern that does not compile aborts the process.
 */
#include "core/text/logik.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <vector>

namespace qw {

namespace {

// ICU's own \s leaves out U+000B and U+0085; the clean-up means every White_Space character.
std::string with_unicode_space_class(std::string_view pattern)
{
    std::string expanded;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // Each backslash pair is copied whole, so an escaped backslash followed by "s" stays a
        // literal backslash and letter. Only a lone \s becomes \p{White_Space}, and a final single
        // backslash is copied as it is.
        if (pattern[i] == '\\' && i + 1 < pattern.size()) {
            if (pattern[i + 1] == 's') {
                expanded += "\\p{White_Space}";
                ++i;
                continue;
            }
            expanded += pattern.substr(i, 2);
            ++i;
            continue;
        }
        expanded += pattern[i];
    }
    return expanded;
}

// A fixed pattern that does not compile is a programming error: stop at once.
std::unique_ptr<const icu::RegexPattern> compile_regex(std::string_view pattern)
{
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(with_unicode_space_class(pattern));
    // Flags stay 0 because each pattern turns on case-insensitivity itself with (?i).
    std::unique_ptr<const icu::RegexPattern> compiled(icu::RegexPattern::compile(source, 0, where, status));
    if (U_FAILURE(status) || !compiled) {
        std::fprintf(stderr, "clean-up pattern does not compile: %.*s (%s)\n", static_cast<int>(pattern.size()),
                     pattern.data(), u_errorName(status));
        std::abort();
    }
    return compiled;
}

struct Patterns {
    // The members compile in declaration order on the first call of patterns(); the first one that
    // fails aborts there.
    std::unique_ptr<const icu::RegexPattern> filler = compile_regex(FILLER_WORDS_PATTERN);
    std::unique_ptr<const icu::RegexPattern> paragraph = compile_regex(NEW_PARAGRAPH_PATTERN);
    std::unique_ptr<const icu::RegexPattern> line = compile_regex(NEW_LINE_PATTERN);
    std::unique_ptr<const icu::RegexPattern> punctuation = compile_regex(PUNCTUATION_SPACE_PATTERN);
    std::unique_ptr<const icu::RegexPattern> blanks = compile_regex(BLANK_RUN_PATTERN);
};

const Patterns& patterns()
{
    static const Patterns compiled;  // thread-safe one-time initialisation
    return compiled;
}

// Matchers are not shareable, the compiled patterns are: each call gets its own matcher.
icu::UnicodeString replace_all(const icu::RegexPattern& pattern, const icu::UnicodeString& text,
                               const icu::UnicodeString& replacement)
{
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
    // If the matcher cannot be made or the replacement fails, the text comes back unchanged, so
    // that step is skipped and clean_text still returns.
    if (U_FAILURE(status))
        return text;
    icu::UnicodeString result = matcher->replaceAll(replacement, status);
    return U_FAILURE(status) ? text : result;
}

bool is_alphanumeric(UChar32 c)
{
    // Letters and all three number categories count; a comma or full stop makes a piece
    // non-comparable.
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC))
        return true;
    auto category = u_charType(c);
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

icu::UnicodeString lower_case(const icu::UnicodeString& text)
{
    icu::UnicodeString lower(text);
    lower.toLower(icu::Locale::getRoot());
    return lower;
}

bool all_alphanumeric(const icu::UnicodeString& text)
{
    for (int32_t i = 0; i < text.length();) {
        UChar32 c = text.char32At(i);
        if (!is_alphanumeric(c))
            return false;
        i += U16_LENGTH(c);
    }
    return true;
}

// Drops a word that repeats the word before it (compared in lower case). Only single blanks
// split; a piece with anything but letters and digits ends the comparison.
icu::UnicodeString drop_repeated_words(const icu::UnicodeString& text)
{
    // Worked example: "so so so" gives "so", since a dropped word leaves previous as it was. "Das
    // das" gives "Das". "ja, ja" keeps both because "ja," has a comma. "so  so" keeps both because
    // the empty piece between the two blanks resets previous.
    icu::UnicodeString result;
    std::optional<icu::UnicodeString> previous;
    bool first = true;
    int32_t start = 0;
    const int32_t length = text.length();
    for (;;) {
        int32_t blank = text.indexOf(u' ', start);
        int32_t end = blank < 0 ? length : blank;
        icu::UnicodeString piece(text, start, end - start);
        icu::UnicodeString lower = lower_case(piece);
        bool comparable = !lower.isEmpty() && all_alphanumeric(lower);
        if (!(comparable && previous && *previous == lower)) {
            if (!first)
                result.append(u' ');
            result.append(piece);
            first = false;
            // previous changes only when a piece is kept, and a non-comparable piece clears it.
            previous = comparable ? std::optional(lower) : std::nullopt;
        }
        if (blank < 0)
            break;
        start = blank + 1;
    }
    return result;
}

icu::UnicodeString trim_white_space(const icu::UnicodeString& text)
{
    int32_t start = 0;
    int32_t end = text.length();
    while (start < end) {
        UChar32 c = text.char32At(start);
        if (!u_isUWhiteSpace(c))
            break;
        start += U16_LENGTH(c);
    }
    while (end > start) {
        UChar32 c = text.char32At(end - 1);
        if (!u_isUWhiteSpace(c))
            break;
        end -= U16_LENGTH(c);
    }
    return icu::UnicodeString(text, start, end - start);
}

bool is_lower_case_letter(UChar32 c)
{
    if (c >= 'a' && c <= 'z')
        return true;
    // Below U+00AA only a–z are taken as lower case without asking ICU.
    return c >= 0xAA && u_hasBinaryProperty(c, UCHAR_LOWERCASE);
}

bool is_blank_like(UChar32 c)
{
    switch (c) {
    case ' ':
    case '\t':
    case 0x0B:
    case 0x0C:
    case '\r':
        return true;
    default:
        // Line feed is not listed here, because capitalise handles it on its own before this
        // check.
        return c >= 0x85 && u_isUWhiteSpace(c);
    }
}

// Capitals at the start, after a line feed and after ".", "!" or "?" followed by white space.
icu::UnicodeString capitalise(const icu::UnicodeString& text)
{
    icu::UnicodeString result;
    bool capitalise_next = true;
    bool sentence_end = false;
    for (int32_t i = 0; i < text.length();) {
        UChar32 c = text.char32At(i);
        int32_t width = U16_LENGTH(c);
        if (is_lower_case_letter(c) && capitalise_next) {
            icu::UnicodeString upper(c);
            // Root-locale full case mapping can give more than one character, for example "ß"
            // becomes "SS".
            upper.toUpper(icu::Locale::getRoot());
            result.append(upper);
            capitalise_next = false;
            sentence_end = false;
        } else {
            result.append(c);
            if (c == '\n') {
                capitalise_next = true;
                sentence_end = false;
            } else if (is_blank_like(c)) {
                // A blank turns a pending sentence end into a capital: "ok. ja" gives "Ok. Ja".
                // "ok.ja" and "3.5" keep their lower case, since the next character is not a
                // blank. Any other character, an upper-case letter included, clears both flags.
                capitalise_next = capitalise_next || sentence_end;
            } else if (c == '.' || c == '!' || c == '?') {
                capitalise_next = false;
                sentence_end = true;
            } else {
                capitalise_next = false;
                sentence_end = false;
            }
        }
        i += width;
    }
    return result;
}

}  // namespace

std::string clean_text(std::string_view input)
{
    const Patterns& p = patterns();
    // ICU turns ill-formed UTF-8 into U+FFFD here, so the steps below always get a valid string.
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(input.data(), static_cast<int32_t>(input.size())));

    // Fillers go first so the words around them meet: "das äh das" becomes "das das", and the next
    // step makes it "das".
    text = replace_all(*p.filler, text, icu::UnicodeString());
    text = drop_repeated_words(text);
    // Both command patterns swallow the white space on both sides: "Ende neuer Absatz Start"
    // becomes "Ende\n\nStart". Paragraphs run before lines.
    text = replace_all(*p.paragraph, text, icu::UnicodeString(u"\n\n"));
    text = replace_all(*p.line, text, icu::UnicodeString(u"\n"));
    // $1 keeps the punctuation mark and drops the white space before it: "Hallo , Welt" becomes
    // "Hallo, Welt".
    text = replace_all(*p.punctuation, text, icu::UnicodeString(u"$1"));
    // Only blanks and tabs are collapsed, so the line feeds from the commands survive.
    text = replace_all(*p.blanks, text, icu::UnicodeString(u" "));
    text = trim_white_space(text);
    // Capitals come last, after trimming, so the first letter of the finished text is the one
    // capitalised.
    text = capitalise(text);

    std::string output;
    text.toUTF8String(output);
    return output;
}

}  // namespace qw
