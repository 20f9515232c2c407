/*
 * Checks qw::clean_text, the cleanup of dictated German text, against a table of named cases:
 * filler words, repeated words, spoken line and paragraph commands, spacing around punctuation and
 * blanks, and sentence capitalisation. Each CleanCase is one parameter of the CleanText suite, and
 * PrintTo and the name lambda give every run the case's name, so a failure shows which case broke.
 * Two plain tests follow. One runs the same input from several threads at once. The other feeds a
 * very long dictation to show that no word is lost.
 */
#include "core/text/logik.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// One table row. The name becomes the gtest test name, so it must be unique and may hold only
// letters, digits and underscores.
struct CleanCase {
    const char* name;
    std::string input;
    std::string expected;
};

// gtest finds this overload by argument-dependent lookup and uses it wherever it prints a
// parameter, so runs and failures show the case name instead of the struct's raw bytes.
void PrintTo(const CleanCase& c, std::ostream* out)
{
    *out << c.name;
}

class CleanText : public testing::TestWithParam<CleanCase> {};

TEST_P(CleanText, GivesTheExpectedText)
{
    // The streamed input is added to the failure message, so a mismatch shows the text that went
    // in next to the case name.
    EXPECT_EQ(qw::clean_text(GetParam().input), GetParam().expected) << "input: " << GetParam().input;
}

// The closing lambda names each run after its case, for example
// Cases/CleanText.GivesTheExpectedText/Empty, so one case can be picked out with a gtest filter.
INSTANTIATE_TEST_SUITE_P(
    Cases, CleanText,
    testing::Values(
        // Filler words: whole words only, with one following comma or full stop and the blanks after it.
        CleanCase{"FillersRepeatsAndParagraph", "Äh, ich ich glaube, ähm das das stimmt neuer Absatz danke.",
                  "Ich glaube, das stimmt\n\nDanke."},
        CleanCase{"LongerFillerAfterShorterAlternative", "Ich habe hmm Zeit", "Ich habe Zeit"},
        CleanCase{"NoFillerWithExtraLetter", "Hmmm", "Hmmm"},
        CleanCase{"FillerWithFullStopAtStart", "Ehm. Das geht", "Das geht"},
        CleanCase{"UpperCaseUmlautFiller", "ÄH, das ist gut", "Das ist gut"},
        CleanCase{"FillerInsideWordStays", "rähm ist kein Füllwort", "Rähm ist kein Füllwort"},
        CleanCase{"FillerBeforeNoBreakSpace", "Hm\u00A0ja", "Ja"},
        CleanCase{"OnlyFillers", "Äh.", ""},
        CleanCase{"OnlyFillersAndBlanks", "äh ähm öh  öhm", ""},
        CleanCase{"Empty", "", ""},
        // Repeated words: compared in lower case, only between single blanks, letters and digits only.
        CleanCase{"RepeatDifferentCase", "Das das", "Das"},
        CleanCase{"CommaEndsComparison", "das, das", "Das, das"},
        CleanCase{"TwoBlanksEndComparison", "Das  das", "Das das"},
        CleanCase{"DigitsAreWords", "12 12 Äpfel", "12 Äpfel"},
        CleanCase{"ThreeInARow", "das das das Haus", "Das Haus"},
        CleanCase{"UmlautUpperAndLower", "ÄRGER ärger", "ÄRGER"},
        CleanCase{"AccentedCapital", "ÉCOLE école", "ÉCOLE"},
        CleanCase{"SharpSIsNotDoubleS", "Straße STRASSE", "Straße STRASSE"},
        // Full lower-case mapping of "İ" adds U+0307, which is no letter: the words are not compared.
        CleanCase{"TurkishDottedCapitalI", "İstanbul İstanbul", "İstanbul İstanbul"},
        CleanCase{"TurkishDotlessI", "ılık ılık su", "Ilık su"},
        CleanCase{"OtherNumberIsAlphanumeric", "³ ³ mal", "³ mal"},
        CleanCase{"LetterNumberIsAlphanumeric", "Ⅻ ⅻ Uhr", "Ⅻ Uhr"},
        CleanCase{"ArabicIndicDigits", "١٢ ١٢ Stück", "١٢ Stück"},
        CleanCase{"PunctuationInSecondPiece", "Tschüss tschüss!", "Tschüss tschüss!"},
        CleanCase{"LineFeedInsidePieceEndsComparison", "ja\nja ja", "Ja\nJa ja"},
        // Spoken commands swallow the white space around them and one following full stop or comma.
        CleanCase{"NewLine", "Hallo neue Zeile Welt", "Hallo\nWelt"},
        CleanCase{"NewLineCapitalisedWithFullStop", "Hallo Neue Zeile. welt", "Hallo\nWelt"},
        CleanCase{"NewLineBetweenTabs", "hallo\tneue zeile\tdu", "Hallo\nDu"},
        CleanCase{"ParagraphWithComma", "erste Zeile neuer Absatz, zweite", "Erste Zeile\n\nZweite"},
        CleanCase{"ParagraphAtStartIsTrimmed", "neuer Absatz Hallo", "Hallo"},
        CleanCase{"ParagraphInsideWordStays", "ein neuer Absatzzeichen", "Ein neuer Absatzzeichen"},
        // Spacing.
        CleanCase{"BlanksBeforePunctuation", "Hallo , Welt !", "Hallo, Welt!"},
        CleanCase{"LineFeedBeforePunctuation", "wort\n, komma", "Wort, komma"},
        CleanCase{"TabRunsBecomeOneBlank", "ende!\t\t ja", "Ende! Ja"},
        CleanCase{"TrimsUnicodeSpace", "\u2003 hallo \u3000", "Hallo"},
        // Capitalisation.
        CleanCase{"SharpSBecomesDoubleCapital", "ende. ßo", "Ende. SSo"},
        CleanCase{"AbbreviationsNotRecognised", "z.B. das geht", "Z.B. Das geht"},
        CleanCase{"BracketAtStart", "(hallo) welt.", "(hallo) welt."},
        CleanCase{"QuestionAndExclamation", "frage? ja! nein", "Frage? Ja! Nein"},
        CleanCase{"FullStopWithoutSpace", "ende.nein", "Ende.nein"},
        CleanCase{"AccentedSmallLetter", "élan vital. über alles", "Élan vital. Über alles"},
        CleanCase{"DigraphUpperCase", "ǆemal", "Ǆemal"},
        CleanCase{"EmSpaceAfterSentence", "ja.\u2003nein", "Ja.\u2003Nein"},
        CleanCase{"NoBreakSpaceAfterSentence", "ja.\u00A0nein", "Ja.\u00A0Nein"},
        CleanCase{"DigitClearsCapitalise", "3 äpfel", "3 äpfel"},
        CleanCase{"CapitalAfterLineFeedAlone", "eins\nzwei", "Eins\nZwei"}),
    [](const testing::TestParamInfo<CleanCase>& info) { return std::string(info.param.name); });

// Calls clean_text from eight threads, 50 rounds each, on one input, and compares every result
// with a single-threaded call.
TEST(CleanTextThreads, ManyThreadsGetTheSameResult)
{
    const std::string input = "äh das das ist neue Zeile gut , oder ? ja. ßo";
    const std::string expected = qw::clean_text(input);
    // Fixing the reference value means that threads which all agree on a wrong result still fail
    // the test. The input removes the filler, one "das", and the spoken new line, tightens " , "
    // and " ?", and capitalises after "?", "." and the line feed, where ß becomes SS.
    ASSERT_EQ(expected, "Das ist\nGut, oder? Ja. SSo");
    std::vector<std::thread> threads;
    std::vector<std::string> results(8);
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] {
            for (int round = 0; round < 50; ++round)
                results[i] = qw::clean_text(input);
        });
    // Every thread must be joined before its slot is read. Otherwise the check would race with the
    // last writes.
    for (auto& thread : threads)
        thread.join();
    for (const auto& result : results)
        EXPECT_EQ(result, expected);
}

// Builds 20000 words of the form "wortN", each followed by a blank. Only the first word is
// capitalised in the result, and the input's trailing blank is trimmed. For i = 19999 the expected
// text ends in "wort19999" with nothing after it.
TEST(CleanTextLength, LongDictationKeepsEveryWord)
{
    std::string input;
    std::string expected;
    for (int i = 0; i < 20000; ++i) {
        input += "wort" + std::to_string(i) + " ";
        expected += (i == 0 ? "Wort" : "wort") + std::to_string(i) + (i + 1 < 20000 ? " " : "");
    }
    EXPECT_EQ(qw::clean_text(input), expected);
}

}  // namespace
