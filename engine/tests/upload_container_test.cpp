// Which container the converter is told to read an upload as: the ones that hold their media in
// the file itself, recognised from files made by ffmpeg, and nothing for playlists, lists and
// descriptions that name other files or addresses.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_harness.h"
#include "hostile_audio.h"
#include "conversion/upload_container.h"

namespace {

using namespace qw::test;
using namespace qw::test::engine;

// Each case from encoded_containers pairs a file made from the same half-second 44.1 kHz stereo
// 16-bit tone with the demuxer name that upload_container must return. Two hand-built images are
// appended after it.
TEST(UploadContainer, FilesOfEveryReadContainerAreNamed) {
    TempDir dir;
    Fixtures fixtures(dir.path());
    fixtures.sox("tone.wav", {"-r", "44100", "-c", "2", "-b", "16"}, {"synth", "0.5", "sine", "440"});
    std::vector<EncodedContainer> cases = encoded_containers(fixtures, fixtures.path("tone.wav"));
    // A WAV header claiming 1 Hz still names "wav", because only the bytes decide the container.
    cases.push_back({"WAV at 1 Hz (refused later, by its header)", "wav",
                     wav_image({.sample_rate = 1}, std::string(100, '\0'))});
    // AMR is named from its "#!AMR\n" opening alone; the 32 filler bytes only follow it.
    cases.push_back({"AMR", "amr", "#!AMR\n" + std::string(32, '\x3c')});
    for (const auto& [name, demuxer, bytes] : cases) {
        SCOPED_TRACE(name);
        // An empty upload gives nullopt, so a fixture that produced nothing stops here instead of
        // failing the comparison.
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(upload_container(bytes), std::optional<std::string_view>(demuxer));
    }
}

TEST(UploadContainer, ListsPlaylistsDescriptionsAndTheRestAreNotNamed) {
    // The four size bytes of this ten-byte ID3 header hold 7 bits each: 00 00 00 05 gives a 5-byte
    // tag, "ABCDE". Whatever is appended comes right after the tag.
    const std::string id3 = std::string("ID3\x04\x00\x00\x00\x00\x00\x05", 10) + "ABCDE";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", ""},
        {"text", "not audio at all"},
        {"HLS playlist", "#EXTM3U\n#EXTINF:10.0,\n/home/user/secret.mp3\n#EXT-X-ENDLIST\n"},
        {"ffconcat list", "ffconcat version 1.0\nfile secret.wav\n"},
        {"plain concat list", "file 'secret.wav'\n"},
        {"session description", "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=x\nc=IN IP4 127.0.0.1\nm=audio 5004 RTP/AVP 0\n"},
        {"DASH manifest", "<?xml version=\"1.0\"?><MPD><BaseURL>file:///etc/</BaseURL></MPD>"},
        {"image file pattern", "\x89PNG\r\n\x1a\n"},
        {"ID3 tag before a playlist", id3 + "#EXTM3U\n/home/user/secret.mp3\n"},
        {"ID3 tag before a WAV", id3 + wav_image({}, std::string(100, '\0'))},
        {"ID3 tag running past the end", std::string("ID3\x04\x00\x00\x00\x00\x7f\x7f", 10)},
        {"ID3 tag with a size byte over 127", std::string("ID3\x04\x00\x00\x00\x00\x00\x80", 10) + "\xff\xfb\x90\x44"},
        {"RIFF of another kind", std::string("RIFF\x24\x00\x00\x00WEBPVP8 ", 16)},
        {"MPEG audio sync with a reserved version", "\xff\xea\x90\x44"},
        {"one MPEG transport packet", std::string(1, '\x47') + std::string(187, '\0')},
    };
    // Malformed ID3 sizes must give nullopt as well. Size bytes 00 00 7f 7f give 127*128+127 =
    // 16383 tag bytes, far past a ten-byte input. A size byte of 0x80 sets the high bit, which a
    // 7-bit size byte never has.
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(upload_container(bytes), std::nullopt);
    }
}

}  // namespace
