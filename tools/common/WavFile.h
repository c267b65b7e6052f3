#pragma once
// The WAV files the tools read and write. Reading walks the RIFF chunks itself, so
// that whatever a file claims is checked against what it holds: a data chunk that
// claims more than the file holds is read as far as the file goes, a file that is no
// WAV (or a kind of WAV not read here) is named as such. PCM of 8, 16, 24 and 32 bits
// and float of 32 and 64 bits are read, plain or in the extensible form. Writing makes
// 32-bit float WAVs whose fmt chunk has the size field of its extension (empty) and
// with the "fact" chunk, as a WAV of a format other than PCM has them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/common/Cli.h"
#include "tools/common/OutputFile.h"

namespace qvltool {

struct WavError : InputError {
    using InputError::InputError;
};

// Bytes at an offset: a file, or (for the fuzz target) memory.
struct ByteSource {
    virtual ~ByteSource() = default;
    virtual std::uint64_t size() const = 0;
    // Reads up to n bytes at offset; returns how many it read.
    virtual std::size_t readAt(std::uint64_t offset, void* into, std::size_t n) const = 0;
};

struct MemorySource final : ByteSource {
    MemorySource(const std::uint8_t* d, std::size_t n) : data(d), bytes(n) {}
    std::uint64_t size() const override { return bytes; }
    std::size_t readAt(std::uint64_t offset, void* into, std::size_t n) const override
    {
        if (offset >= bytes)
            return 0;
        const std::size_t count = std::min<std::uint64_t>(n, bytes - offset);
        std::memcpy(into, data + offset, count);
        return count;
    }
    const std::uint8_t* data;
    std::size_t bytes;
};

struct WavFormat {
    int channels = 0;
    double rate = 0.0;
    int bits = 0;
    bool isFloat = false;
    std::uint64_t dataOffset = 0;
    std::uint64_t frames = 0;        // the whole frames the file holds
    std::uint64_t claimedFrames = 0; // those its data chunk claims
    int bytesPerFrame() const { return channels * bits / 8; }
};

// The most channels a WAV read here may have: a header claiming more is refused
// before anything is sized for it.
constexpr int maxWavChannels = 64;

namespace wavdetail {
inline std::uint32_t le32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
} // namespace wavdetail

// The format and where the samples lie; a WavError says what the bytes are instead.
inline WavFormat readWavFormat(const ByteSource& source)
{
    using namespace wavdetail;
    std::uint8_t head[12];
    if (source.readAt(0, head, 12) < 12)
        throw WavError(source.size() == 0 ? "the file is empty" : "not a WAV file (too short)");
    if (std::memcmp(head, "RF64", 4) == 0 && std::memcmp(head + 8, "WAVE", 4) == 0)
        throw WavError("an RF64 WAV file, which is not read here");
    if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
        throw WavError("not a WAV file (no RIFF/WAVE header)");

    WavFormat f;
    bool haveFormat = false;
    const std::uint64_t end = source.size();
    for (std::uint64_t pos = 12; pos + 8 <= end;) {
        std::uint8_t chunk[8];
        if (source.readAt(pos, chunk, 8) < 8)
            break;
        const std::uint64_t size = le32(chunk + 4), body = pos + 8;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            std::uint8_t fmt[40] = {};
            if (size < 16 || source.readAt(body, fmt, std::min<std::uint64_t>(size, 40)) < 16)
                throw WavError("a WAV file with a damaged fmt chunk");
            unsigned tag = le16(fmt);
            if (tag == 0xFFFE) { // extensible: the sub-format's first two bytes are the tag
                if (size < 40)
                    throw WavError("a WAV file with a damaged extensible fmt chunk");
                tag = le16(fmt + 24);
            }
            f.channels = le16(fmt + 2);
            if (f.channels > maxWavChannels)
                throw WavError("a WAV file of " + std::to_string(f.channels) + " channels; up to " +
                               std::to_string(maxWavChannels) + " are read here");
            f.rate = le32(fmt + 4);
            f.bits = le16(fmt + 14);
            const int blockAlign = le16(fmt + 12);
            const bool pcm = tag == 1 && (f.bits == 8 || f.bits == 16 || f.bits == 24 || f.bits == 32);
            const bool flt = tag == 3 && (f.bits == 32 || f.bits == 64);
            if (!pcm && !flt)
                throw WavError("a WAV file of format " + std::to_string(tag) + " with " + std::to_string(f.bits) +
                               "-bit samples; PCM of 8, 16, 24 or 32 bits and float of 32 or 64 bits are read");
            if (f.channels == 0)
                throw WavError("a WAV file of 0 channels");
            if (f.rate <= 0.0)
                throw WavError("a WAV file whose fmt chunk gives a sample rate of 0 Hz");
            if (blockAlign != f.bytesPerFrame())
                throw WavError("a WAV file whose fmt chunk does not add up (" + std::to_string(f.channels) +
                               " channels, block of " + std::to_string(blockAlign) + " bytes)");
            f.isFloat = flt;
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!haveFormat)
                throw WavError("a WAV file without a fmt chunk before its data");
            f.dataOffset = body;
            const std::uint64_t held = std::min<std::uint64_t>(size, end - body);
            f.frames = held / static_cast<std::uint64_t>(f.bytesPerFrame());
            f.claimedFrames = size / static_cast<std::uint64_t>(f.bytesPerFrame());
            return f;
        }
        pos = body + size + (size & 1);
    }
    throw WavError(haveFormat ? "a WAV file without a data chunk" : "a WAV file without a fmt chunk");
}

// Frames [first, first + count) into one float array per channel.
inline void readWavFrames(const ByteSource& source, const WavFormat& f, std::uint64_t first, std::size_t count,
                          float* const* channels)
{
    const std::size_t frameBytes = static_cast<std::size_t>(f.bytesPerFrame()),
                      step = static_cast<std::size_t>(f.bits / 8);
    const std::size_t blockFrames = std::max<std::size_t>(1, std::min<std::size_t>(4096, (256u << 10) / frameBytes));
    std::vector<std::uint8_t> block(frameBytes * blockFrames);
    for (std::size_t done = 0; done < count;) {
        const std::size_t n = std::min<std::size_t>(blockFrames, count - done);
        const std::size_t got = source.readAt(f.dataOffset + (first + done) * frameBytes, block.data(), n * frameBytes);
        std::fill(block.begin() + static_cast<std::ptrdiff_t>(got), block.end(), 0);
        for (std::size_t i = 0; i < n; ++i)
            for (int c = 0; c < f.channels; ++c) {
                const std::uint8_t* p = block.data() + i * frameBytes + static_cast<std::size_t>(c) * step;
                float v = 0.0f;
                if (f.isFloat && f.bits == 32) {
                    const std::uint32_t u = wavdetail::le32(p);
                    std::memcpy(&v, &u, 4);
                } else if (f.isFloat) {
                    const std::uint64_t u = wavdetail::le32(p) | std::uint64_t(wavdetail::le32(p + 4)) << 32;
                    double d = 0.0;
                    std::memcpy(&d, &u, 8);
                    v = static_cast<float>(d);
                } else if (f.bits == 8) {
                    v = (static_cast<int>(p[0]) - 128) / 128.0f;
                } else {
                    // Little-endian, sign from the top byte: shifted up to 32 bits.
                    std::uint32_t u = 0;
                    for (std::size_t b = 0; b < step; ++b)
                        u |= std::uint32_t(p[b]) << (8 * (4 - step + b));
                    v = static_cast<float>(static_cast<double>(static_cast<std::int32_t>(u)) / 2147483648.0);
                }
                channels[c][done + i] = v;
            }
        done += n;
    }
}

// A file opened for reading (descriptor closed with the object).
struct FileSource final : ByteSource {
    explicit FileSource(int descriptor) : fd(descriptor)
    {
        struct stat st {};
        bytes = fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    }
    ~FileSource() override { close(fd); }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    std::uint64_t size() const override { return bytes; }
    std::size_t readAt(std::uint64_t offset, void* into, std::size_t n) const override
    {
        std::size_t done = 0;
        while (done < n) {
            const ssize_t r = pread(fd, static_cast<char*>(into) + done, n - done, static_cast<off_t>(offset + done));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                break;
            done += static_cast<std::size_t>(r);
        }
        return done;
    }
    int fd;
    std::uint64_t bytes = 0;
};

// A WAV file read block by block. Every failure says which it is: no such file, a
// folder, unreadable, no WAV, or a kind of WAV not read. A data chunk that claims more
// than the file holds is noted on stderr.
class WavReader {
public:
    explicit WavReader(const std::string& path)
    {
        auto fail = [&](const std::string& why) { return WavError("cannot read audio from " + path + ": " + why); };
        std::string why;
        const int fd = openForReading(path, why, "it is a folder, not a WAV file");
        if (fd < 0)
            throw fail(why);
        source = std::make_unique<FileSource>(fd);
        try {
            f = readWavFormat(*source);
        } catch (const WavError& e) {
            throw fail(e.what());
        }
        if (f.frames > static_cast<std::uint64_t>(INT_MAX))
            throw fail("more than " + std::to_string(INT_MAX) + " frames");
        if (f.claimedFrames > f.frames)
            std::fprintf(stderr, "%s: its data chunk claims %llu frames, the file holds %llu: reading those\n",
                         path.c_str(), static_cast<unsigned long long>(f.claimedFrames),
                         static_cast<unsigned long long>(f.frames));
    }
    const WavFormat& format() const { return f; }
    std::uint64_t framesLeft() const { return f.frames - position; }
    // The next frames, at most count, one float array per channel; returns how many.
    std::size_t read(std::size_t count, float* const* channels)
    {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, framesLeft()));
        readWavFrames(*source, f, position, n, channels);
        position += n;
        return n;
    }

private:
    std::unique_ptr<FileSource> source;
    WavFormat f;
    std::uint64_t position = 0;
};

// Reads a whole WAV file into audio (anything with setSize(channels, frames) and
// getWritePointer(channel), such as the framework's float buffer).
template <class Audio> WavFormat readWavFile(const std::string& path, Audio& audio)
{
    WavReader reader(path);
    const auto& f = reader.format();
    audio.setSize(f.channels, static_cast<int>(f.frames));
    std::vector<float*> pointers;
    for (int c = 0; c < f.channels; ++c)
        pointers.push_back(audio.getWritePointer(c));
    reader.read(static_cast<std::size_t>(f.frames), pointers.data());
    return f;
}

// A 32-bit float WAV written block by block, as an OutputFile: a file takes its place
// only when finished, a run that fails leaves whatever file was there as it was. Into a
// stream (a device, a FIFO) the header goes first, its sizes those of the longest WAV,
// as the length is not known yet (a reader reads to the end). The rate is a whole
// number of Hz, as a WAV header holds it.
class WavWriter {
public:
    WavWriter(const std::string& destination, int channelCount, double rate, const std::string& what = "--out")
        : path(destination), channels(channelCount)
    {
        if (rate != std::floor(rate) || rate < 1.0 || rate > 4294967295.0)
            throw WavError("cannot write " + destination + ": a WAV's rate is a whole number of Hz, not " +
                           std::to_string(rate));
        wholeRate = static_cast<std::uint64_t>(rate);
        file = std::make_unique<OutputFile>(destination, what);
        const auto head = header();
        file->write(head.data(), head.size());
    }
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // frames frames of each channel, channel(c) giving channel c's samples.
    void write(const std::function<const float*(int)>& channel, std::size_t count)
    {
        if ((frames + count) * static_cast<std::uint64_t>(channels) * 4 > 0xFFFFFFFFull - 64)
            throw WavError("cannot write " + path + ": more than a WAV file holds");
        for (std::size_t first = 0; first < count; first += 4096) {
            const std::size_t n = std::min<std::size_t>(4096, count - first);
            interleaved.resize(n * static_cast<std::size_t>(channels));
            for (int c = 0; c < channels; ++c) {
                const float* from = channel(c) + first;
                for (std::size_t i = 0; i < n; ++i)
                    interleaved[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = from[i];
            }
            file->write(interleaved.data(), interleaved.size() * sizeof(float));
        }
        frames += count;
    }
    std::uint64_t framesWritten() const { return frames; }

    // The sizes into the header, and the file into its place (an OutputError, the old
    // file kept, when any of it failed).
    void finish()
    {
        seal();
        place();
    }
    // finish() in its two steps, for outputs that take their places together: the
    // whole file written and on the disk, then in its place.
    void seal()
    {
        if (!file->isStream()) {
            const auto head = header();
            file->writeAt(0, head.data(), head.size());
        }
        file->seal();
    }
    void place() { file->place(); }

private:
    std::vector<std::uint8_t> header() const
    {
        // Into a stream before the end: the sizes of the longest WAV, in whole frames.
        const std::uint64_t frameBytes = static_cast<std::uint64_t>(channels) * 4;
        const bool unknown = file != nullptr && file->isStream();
        const std::uint64_t dataBytes = unknown ? (0xFFFFFFFFull - 64) / frameBytes * frameBytes : frames * frameBytes;
        std::vector<std::uint8_t> head;
        auto put = [&](std::uint64_t v, int n) {
            for (int i = 0; i < n; ++i)
                head.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        };
        auto tag = [&](const char* t) { head.insert(head.end(), t, t + 4); };
        tag("RIFF");
        put(4 + (8 + 18) + (8 + 4) + 8 + dataBytes, 4);
        tag("WAVE");
        tag("fmt ");
        put(18, 4);
        put(3, 2); // WAVE_FORMAT_IEEE_FLOAT
        put(static_cast<std::uint64_t>(channels), 2);
        put(wholeRate, 4);
        put(wholeRate * static_cast<std::uint64_t>(channels) * 4, 4);
        put(static_cast<std::uint64_t>(channels) * 4, 2);
        put(32, 2);
        put(0, 2); // the extension's size: none
        tag("fact");
        put(4, 4);
        put(dataBytes / frameBytes, 4);
        tag("data");
        put(dataBytes, 4);
        return head;
    }

    std::string path;
    int channels;
    std::uint64_t wholeRate = 0, frames = 0;
    std::unique_ptr<OutputFile> file;
    std::vector<float> interleaved;
};

// Writes 32-bit float samples, channel(c) giving channel c's frames.
inline void writeFloatWav(const std::string& path, int channels, double rate, std::size_t frames,
                          const std::function<const float*(int)>& channel)
{
    WavWriter writer(path, channels, rate);
    writer.write(channel, frames);
    writer.finish();
}

// Which file a path names: the file itself where it exists (through links, "./x" and
// "x" alike), else its folder's real path and its name.
inline std::string fileIdentity(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) == 0)
        return "file " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    const auto slash = path.find_last_of('/');
    const std::string folder = folderOf(path);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    char* real = realpath(folder.c_str(), nullptr);
    const std::string resolved = real != nullptr ? std::string(real) : folder;
    std::free(real);
    return "path " + resolved + "/" + name;
}

// An option and the path it names.
struct NamedPath {
    std::string option, path;
};

// Every output can be written (checked before a long run that ends in writing it), and
// none is the same file as an input or as another output: one would destroy the other.
inline void checkOutputs(const std::vector<NamedPath>& inputs, const std::vector<NamedPath>& outputs)
{
    std::vector<std::pair<std::string, const NamedPath*>> seen;
    for (const auto& in : inputs)
        seen.emplace_back(fileIdentity(in.path), &in);
    for (const auto& out : outputs) {
        const auto id = fileIdentity(resolveDestination(out.path, out.option).path);
        for (const auto& [other, named] : seen)
            if (other == id)
                throw WavError("cannot write " + out.option + " " + out.path + ": it is the same file as " +
                               named->option + " " + named->path);
        seen.emplace_back(id, &out);
    }
}

} // namespace qvltool
