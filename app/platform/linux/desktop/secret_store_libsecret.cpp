/*
 * Encrypts and decrypts byte blobs with AES-256-GCM under one 32-byte key per user, which is kept
 * as lowercase hex in the Secret Service keyring through libsecret. protect checks the size, makes
 * sure the session bus is reachable, then fetches or creates the key under a mutex before sealing.
 * unprotect rejects malformed input first, then only looks the key up and opens the blob. A sealed
 * blob is the 4-byte marker, a 12-byte nonce, ciphertext as long as the plaintext and a 16-byte
 * tag. Keyring failures disconnect the service so a later call connects anew.
 */
#include "platform/secret_store.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace qw::platform {

namespace {

// Starts every sealed blob and is also fed to GCM as authenticated data, so a blob whose marker
// was altered fails the tag check.
constexpr std::array<std::uint8_t, 4> FORMAT_MARKER = {'Q', 'W', 'P', '1'};
// With these sizes a 10-byte plaintext seals to 4 + 12 + 10 + 16 = 42 bytes, and an empty one to
// exactly 32.
constexpr std::size_t KEY_BYTES = 32;
constexpr std::size_t NONCE_BYTES = 12;
constexpr std::size_t TAG_BYTES = 16;
constexpr const char* KEY_LABEL = "Quenlo Whisper: Schlüssel für gespeicherte Zugangsdaten";

// Static, so the returned pointer stays valid for every libsecret call; lookups and stores both
// match on purpose=file-key and so reach the same item.
const SecretSchema* key_schema()
{
    static const SecretSchema schema = {
        "quenlo.whisper.FileKey",
        SECRET_SCHEMA_NONE,
        {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}
constexpr const char* KEY_PURPOSE = "file-key";

// The user's key; wiped when it goes out of scope.
struct Key {
    std::array<std::uint8_t, KEY_BYTES> bytes {};
    ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Takes ownership of error and frees it, so callers must not touch it afterwards; a null error
// gives a generic text.
std::string take_error(GError* error, const char* context)
{
    std::string text = std::string(context) + ": " + (error != nullptr ? error->message : "unbekannter Fehler");
    if (error != nullptr)
        g_error_free(error);
    return text;
}

// The session bus is shared by the whole process. By default GLib ends the process when that
// bus goes away; a lost keyring must only mean "no key" here, so that is switched off.
std::expected<void, std::string> reach_session_bus()
{
    GError* error = nullptr;
    // Returns the process-wide connection with a reference of its own; the unref below drops only
    // that reference, not the bus.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr)
        return std::unexpected(take_error(error, "Kein Schlüsselbund erreichbar"));
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    // Read before the unref, while this call still holds the connection.
    bool closed = g_dbus_connection_is_closed(bus);
    g_object_unref(bus);
    if (closed) {
        // Drops libsecret's cached service so the next call does not go on using the closed
        // connection.
        secret_service_disconnect();
        return std::unexpected("Kein Schlüsselbund erreichbar: die Sitzungsverbindung ist geschlossen");
    }
    return {};
}

// Only lowercase digits are accepted, matching what store_new_key writes; an uppercase 'A' makes
// the stored key count as damaged.
std::optional<std::uint8_t> hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<std::uint8_t>(c - 'a' + 10);
    return std::nullopt;
}

// Needs exactly 64 characters; the pair "0f" gives 0 << 4 | 15 = 0x0F. On a bad digit, key holds a
// partial value that its destructor wipes.
bool decode_key(const char* text, Key& key)
{
    if (std::strlen(text) != KEY_BYTES * 2)
        return false;
    for (std::size_t index = 0; index < KEY_BYTES; ++index) {
        auto high = hex_digit(text[2 * index]);
        auto low = hex_digit(text[2 * index + 1]);
        if (!high || !low)
            return false;
        key.bytes[index] = static_cast<std::uint8_t>(*high << 4 | *low);
    }
    return true;
}

// Looks the user's key up. nullopt inside the result: the keyring has no key yet.
std::expected<std::optional<Key>, std::string> lookup_key()
{
    GError* error = nullptr;
    // Null with no error means no item matches; an error means the keyring could not be asked at
    // all.
    gchar* stored = secret_password_lookup_sync(key_schema(), nullptr, &error, "purpose", KEY_PURPOSE, nullptr);
    if (error != nullptr) {
        secret_service_disconnect();  // a later call then reconnects to a restarted service
        return std::unexpected(take_error(error, "Schlüsselbund nicht lesbar"));
    }
    if (stored == nullptr)
        return std::optional<Key> {};
    Key key;
    bool valid = decode_key(stored, key);
    secret_password_free(stored);  // wipes the text
    if (!valid)
        return std::unexpected("Der Schlüssel im Schlüsselbund ist beschädigt");
    return std::optional<Key> {std::move(key)};
}

std::expected<void, std::string> store_new_key()
{
    Key key;
    // RAND_bytes returns 1 only on success; any other value leaves no usable key.
    if (RAND_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) != 1)
        return std::unexpected("Kein Zufall für einen neuen Schlüssel verfügbar");
    static constexpr char digits[] = "0123456789abcdef";
    // One byte more than the 64 digits, zero-initialised, so the text ends in the terminator
    // libsecret expects.
    std::array<char, KEY_BYTES * 2 + 1> text {};
    for (std::size_t index = 0; index < KEY_BYTES; ++index) {
        // The byte 0xA7 becomes 'a' then '7'.
        text[2 * index] = digits[key.bytes[index] >> 4];
        text[2 * index + 1] = digits[key.bytes[index] & 0x0F];
    }
    GError* error = nullptr;
    gboolean stored = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, KEY_LABEL, text.data(),
                                                 nullptr, &error, "purpose", KEY_PURPOSE, nullptr);
    // Wiped whether or not the store succeeded.
    OPENSSL_cleanse(text.data(), text.size());
    if (!stored) {
        secret_service_disconnect();
        return std::unexpected(take_error(error, "Schlüssel nicht im Schlüsselbund gespeichert"));
    }
    return {};
}

// Key creation is serialised so two first uses in this process cannot store two different keys.
std::mutex key_creation_mutex;

// The lock spans lookup, store and re-read, so two threads here cannot both find no key and store
// two.
std::expected<Key, std::string> existing_or_new_key()
{
    std::lock_guard lock(key_creation_mutex);
    auto found = lookup_key();
    if (!found)
        return std::unexpected(found.error());
    // An existing key is always returned as is and never replaced.
    if (*found)
        return std::move(**found);
    if (auto stored = store_new_key(); !stored)
        return std::unexpected(stored.error());
    // Read back what the keyring now holds, in case another process stored its key meanwhile.
    found = lookup_key();
    if (!found)
        return std::unexpected(found.error());
    if (!*found)
        return std::unexpected("Der neue Schlüssel fehlt im Schlüsselbund");
    return std::move(**found);
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::expected<std::vector<std::uint8_t>, std::string> seal(const Key& key, std::span<const std::uint8_t> plain)
{
    // The whole layout is allocated at once and the ciphertext is written in place; GCM is a
    // stream mode, so ciphertext length equals plaintext length and Final adds no bytes.
    std::vector<std::uint8_t> sealed(FORMAT_MARKER.size() + NONCE_BYTES + plain.size() + TAG_BYTES);
    std::copy(FORMAT_MARKER.begin(), FORMAT_MARKER.end(), sealed.begin());
    std::uint8_t* nonce = sealed.data() + FORMAT_MARKER.size();
    std::uint8_t* cipher = nonce + NONCE_BYTES;
    std::uint8_t* tag = cipher + plain.size();
    if (RAND_bytes(nonce, NONCE_BYTES) != 1)
        return std::unexpected("Kein Zufall für die Verschlüsselung verfügbar");

    CipherContext context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int length = 0;
    // An update with a null output buffer feeds the marker as authenticated data; the tag can be
    // read only after Final.
    bool ok = context && EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1
        && EVP_EncryptUpdate(context.get(), nullptr, &length, FORMAT_MARKER.data(), FORMAT_MARKER.size()) == 1
        && EVP_EncryptUpdate(context.get(), cipher, &length, plain.data(), static_cast<int>(plain.size())) == 1
        && EVP_EncryptFinal_ex(context.get(), cipher + length, &length) == 1
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, TAG_BYTES, tag) == 1;
    if (!ok)
        return std::unexpected("Verschlüsselung fehlgeschlagen");
    return sealed;
}

std::expected<std::vector<std::uint8_t>, std::string> open_sealed(const Key& key, std::span<const std::uint8_t> sealed)
{
    const std::uint8_t* nonce = sealed.data() + FORMAT_MARKER.size();
    const std::uint8_t* cipher = nonce + NONCE_BYTES;
    // Relies on unprotect having checked for at least 32 bytes, so this cannot wrap; a 42-byte
    // blob gives 10 ciphertext bytes.
    std::size_t cipher_bytes = sealed.size() - FORMAT_MARKER.size() - NONCE_BYTES - TAG_BYTES;
    std::array<std::uint8_t, TAG_BYTES> tag {};
    // The tag is the last 16 bytes of the blob.
    std::copy_n(cipher + cipher_bytes, TAG_BYTES, tag.begin());

    std::vector<std::uint8_t> plain(cipher_bytes);
    CipherContext context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int length = 0;
    // The tag must be set before Final, which fails when the blob, its marker, its nonce or the
    // key differ from those used at sealing.
    bool ok = context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1
        && EVP_DecryptUpdate(context.get(), nullptr, &length, FORMAT_MARKER.data(), FORMAT_MARKER.size()) == 1
        && EVP_DecryptUpdate(context.get(), plain.data(), &length, cipher, static_cast<int>(cipher_bytes)) == 1
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, TAG_BYTES, tag.data()) == 1
        && EVP_DecryptFinal_ex(context.get(), plain.data() + length, &length) == 1;
    if (!ok) {
        // Update has already written unauthenticated plaintext into the buffer before the tag
        // check failed.
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::unexpected("Die Daten sind beschädigt oder gehören zu einem anderen Benutzer");
    }
    return plain;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> protect(std::span<const std::uint8_t> plain)
{
    // The EVP calls take int lengths; the 64 bytes of headroom cover marker, nonce and tag (32
    // bytes).
    if (plain.size() > static_cast<std::size_t>(INT32_MAX) - 64)
        return std::unexpected("Zu viele Daten zum Verschlüsseln");
    if (auto bus = reach_session_bus(); !bus)
        return std::unexpected(bus.error());
    auto key = existing_or_new_key();
    if (!key)
        return std::unexpected(key.error());
    return seal(*key, plain);
}

std::expected<std::vector<std::uint8_t>, std::string> unprotect(std::span<const std::uint8_t> sealed)
{
    // Checked before the keyring is asked: such input can never open.
    if (sealed.size() < FORMAT_MARKER.size() + NONCE_BYTES + TAG_BYTES
        || !std::equal(FORMAT_MARKER.begin(), FORMAT_MARKER.end(), sealed.begin())
        || sealed.size() > static_cast<std::size_t>(INT32_MAX))
        return std::unexpected("Die Daten sind leer oder in keinem bekannten Format");
    if (auto bus = reach_session_bus(); !bus)
        return std::unexpected(bus.error());
    // Only a lookup: a key made now could never open data sealed under an earlier one.
    auto found = lookup_key();
    if (!found)
        return std::unexpected(found.error());
    if (!*found)
        return std::unexpected("Der Schlüssel fehlt im Schlüsselbund");
    return open_sealed(**found, sealed);
}

}  // namespace qw::platform
