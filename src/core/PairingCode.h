#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>

namespace vantrel {

// Where the pairing code's randomness comes from. Injected so that tests can
// script the words; the application uses systemRandomSource().
class RandomSource
{
public:
    virtual ~RandomSource() = default;
    virtual std::uint64_t next64() = 0;
    // Random bytes for the UUID. The default takes them from next64(), so a
    // scripted source only has to provide words.
    virtual void fill(void *buffer, std::size_t size);
};

// The operating system's cryptographically secure source, through Qt's system
// generator (getrandom(2) on Linux, the system's own elsewhere).
class SystemRandomSource final : public RandomSource
{
public:
    std::uint64_t next64() override;
    void fill(void *buffer, std::size_t size) override;
};

// One process-wide instance; safe to use from any thread.
RandomSource &systemRandomSource();

// Uniform integer in [0, n) for n >= 1, without modulo bias: word * n as a
// 128-bit product, redrawn while its low 64 bits are below 2^64 mod n; the
// high 64 bits are the result.
std::uint64_t drawBelow(RandomSource &random, std::uint64_t n);

// Canonical lower-case text of a random version-4 UUID (8-4-4-4-12 groups).
QString randomUuidText(RandomSource &random);

// "ABC-123-0f3a9c1e": three letters A-Z, "-", three digits, "-", the first
// eight hexadecimal digits (lower case) of a random version-4 UUID.
QString generatePairingCode(RandomSource &random);

// True when text has exactly the form generatePairingCode() produces.
bool isWellFormedPairingCode(const QString &text);

// False for text that cannot name a node of the realtime database: empty, or
// holding '.', '$', '#', '[', ']', '/' or a control character.
bool isValidDatabaseKey(const QString &text);

} // namespace vantrel
