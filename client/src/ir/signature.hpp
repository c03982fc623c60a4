#pragma once
// The value signature: one 32-bit FNV-1a hash over (slot, value) pairs, which
// a surface and the host compare to know that they show the same values.
#include <cstdint>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

namespace morvik {

struct SignatureEntry {
    std::uint16_t slot = 0;
    nlohmann::json value;
};

// Hashes "slot=text;" for each entry in order, where text is "b1"/"b0" for a
// bool, "n" and the number times 1,000,000 rounded half away from zero, or
// "s", the byte length, ":" and the text. Entries whose value has no text
// (null, arrays, objects, numbers scaled beyond 2^63) are left out.
std::uint32_t value_signature(std::span<const SignatureEntry> entries);
// The same hash taken one entry at a time, without copying the values.
class ValueSignature {
public:
    void add(std::uint16_t slot, const nlohmann::json& value);
    std::uint32_t value() const { return hash_; }

private:
    std::uint32_t hash_ = 0x811c9dc5u;  // FNV-1a's offset basis
};
// Exactly eight lower-case hexadecimal digits.
std::string signature_hex(std::uint32_t signature);

}  // namespace morvik
