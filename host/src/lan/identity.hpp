#pragma once
// The host's TLS identity (a self-signed P-256 certificate and its key, made
// once per data folder), the phones paired with it ("surfaces.json") and the
// host label phones and the mDNS record show ("host-label.txt").
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/reader_log.hpp"

namespace morvik {

// One paired phone, keyed by its certificate's fingerprint.
struct PairedDevice {
    std::string nickname;
    std::string paired_at;  // "unix:<secs>"
};

// A row of `paired_list`.
struct PairedRow {
    std::string fp;
    std::string nickname;
    std::string paired_at;
};

// What stood at "surfaces.json" when the paired list was last read or
// written: a file changed, replaced or removed since looks different.
struct PairedFileStamp {
    bool exists = false;
    std::uint64_t dev = 0, ino = 0, size = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const PairedFileStamp&) const = default;
};

struct HostIdentity {
    std::string certificate;  // DER
    std::string private_key;  // PKCS#8 DER
    std::string fingerprint;  // 64 lower-case hex digits
    std::filesystem::path data_folder;

    // The paired phones as "surfaces.json" last showed them: the file is
    // the list, and a phone the user takes out of it by hand is gone at the
    // next look. `paired_add`, `paired_remove`, `paired_list` and
    // `is_paired` hold the lock for their whole run (the first two also
    // while they write).
    mutable std::mutex paired_mu;
    mutable std::map<std::string, PairedDevice, std::less<>> paired;
    mutable PairedFileStamp paired_seen;
    // The file had changed just before that look: a change made since
    // within the clock's step would leave the same stamp, so it is read again.
    mutable bool paired_seen_recent = true;
    // What a look while the host runs found wrong with the file, said once.
    mutable ReaderLog paired_log{"identity", "surfaces.json can be used again"};
};

using IdentityHandle = std::shared_ptr<HostIdentity>;

inline constexpr std::string_view kIdentityCertFile = "identity.cert.der";
inline constexpr std::string_view kIdentityKeyFile = "identity.key.der";
inline constexpr std::string_view kSurfacesFile = "surfaces.json";
inline constexpr std::string_view kHostLabelFile = "host-label.txt";

// Loads the identity of `data_folder`, or makes one when there is none.
// A key that cannot be read (permissions, I/O) stops. A saved identity that
// cannot be used (its key sealed under another vault key, damaged, or not a
// private key; a certificate that is damaged or not the key's) is set aside,
// both files with one suffix, and a new one is made; the log says that
// paired phones must pair again. A "surfaces.json" that does not read as
// paired devices is set aside and logged; one that cannot be read at all
// stops.
Result<IdentityHandle> load_identity(const std::filesystem::path& data_folder);

// A new P-256 key (PKCS#8 DER) and the self-signed certificate over it
// (DER): common name and DNS name "morvik-deck-host", valid from 1975 to 4096.
struct MintedIdentity {
    std::string cert_der;
    std::string key_der;
};
Result<MintedIdentity> identity_mint();

// SHA-256 of the bytes as 64 lower-case hex digits.
std::string cert_fingerprint(std::string_view der);

// `what`, followed by OpenSSL's text for its oldest queued error when there
// is one; the queue is left empty.
std::string openssl_error_text(std::string_view what);

// Adds (or replaces) a phone and rewrites "surfaces.json" from the list the
// file holds now, so a phone the user took out of it stays out. When the
// file cannot be read or written the phone is not added: the error is
// logged and returned.
Status paired_add(HostIdentity& id, std::string_view fingerprint, std::string_view nickname);
// Takes a phone off the list and rewrites "surfaces.json"; false when it was
// not on it. When the file cannot be read or written the phone stays paired:
// the error is logged and returned.
Result<bool> paired_remove(HostIdentity& id, std::string_view fingerprint);
// The list and the test read "surfaces.json" again when it changed since it
// was last read or written (a file that no longer reads as paired devices
// pairs no phone until it does).
std::vector<PairedRow> paired_list(const HostIdentity& id);
bool is_paired(const HostIdentity& id, std::string_view fingerprint);

// The label from "host-label.txt" (controls dropped, trimmed, 32
// characters), else "Morvik-" and the first four fingerprint digits.
std::string host_label(const HostIdentity& id);
// Cleans `wanted` as `host_label` does (empty: the default), writes it and
// returns it. Error: "cannot write host label to {}".
Result<std::string> host_label_set(const HostIdentity& id, std::string_view wanted);

// The label cleaning of `host_label`: controls dropped, trimmed, 32 characters.
std::string host_label_clean(std::string_view text);

}  // namespace morvik
