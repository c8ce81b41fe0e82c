// Reads a fuzzer's input as a sequence of small values: operation codes,
// slot numbers and length-prefixed byte strings. Reading past the end gives
// zeros and empty strings, so every input is a valid program.

#ifndef LQ_FOUNDATION_TESTENV_FUZZING_FUZZ_INPUT_H
#define LQ_FOUNDATION_TESTENV_FUZZING_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <string>

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : _data(data), _size(size) {}

    bool Empty() const { return _offset >= _size; }

    std::uint8_t Byte() { return _offset < _size ? _data[_offset++] : 0; }

    // A value in [0, bound), bound > 0.
    std::size_t Below(std::size_t bound) { return Byte() % bound; }

    // A byte string of up to maxSize bytes: one length byte, then the bytes.
    std::string Bytes(std::size_t maxSize)
    {
        const std::size_t wanted = Byte() % (maxSize + 1);
        const std::size_t size = wanted < _size - _offset ? wanted : _size - _offset;
        std::string bytes(reinterpret_cast<const char*>(_data + _offset), size);
        _offset += size;
        return bytes;
    }

    // Everything not yet read.
    std::string Rest()
    {
        std::string bytes(reinterpret_cast<const char*>(_data + _offset), _size - _offset);
        _offset = _size;
        return bytes;
    }

private:
    const std::uint8_t* _data;
    std::size_t _size;
    std::size_t _offset = 0;
};

// Stops the fuzzer with a message when a property does not hold.
#define FUZZ_CHECK(condition) \
    do { \
        if (!(condition)) { \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort(); \
        } \
    } while (false)

#endif // LQ_FOUNDATION_TESTENV_FUZZING_FUZZ_INPUT_H
