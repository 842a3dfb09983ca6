#include "host/FfmpegDecoding.h"

#include "host/DamageLog.h"
#include "host/TempStore.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

namespace parlohost::reading
{
void quietFfmpeg()
{
    static std::once_flag once;
    std::call_once (once, [] { av_log_set_level (AV_LOG_QUIET); });
}

namespace
{

/** Converts a decoded frame to interleaved floats with channels channels (extra channels of the
    frame are dropped, missing ones are silent). */
void toInterleaved (const AVFrame& frame, int channels, std::vector<float>& out)
{
    const int n = frame.nb_samples;
    const int have = frame.ch_layout.nb_channels;
    const auto format = (AVSampleFormat) frame.format;
    const bool planar = av_sample_fmt_is_planar (format) != 0;
    out.assign ((size_t) n * (size_t) channels, 0.0f);
    const auto convert = [&] (auto scale, auto tag)
    {
        using T = decltype (tag);
        for (int c = 0; c < std::min (have, channels); ++c)
        {
            const auto* data = reinterpret_cast<const T*> (frame.extended_data[planar ? c : 0]);
            const int step = planar ? 1 : have;
            const int first = planar ? 0 : c;
            for (int i = 0; i < n; ++i)
                out[(size_t) i * (size_t) channels + (size_t) c] = scale (data[first + i * step]);
        }
    };
    switch (av_get_packed_sample_fmt (format))
    {
        case AV_SAMPLE_FMT_U8: convert ([] (uint8_t x) { return (float) ((int) x - 128) * (1.0f / 128.0f); }, uint8_t {}); break;
        case AV_SAMPLE_FMT_S16: convert ([] (int16_t x) { return (float) x * (1.0f / 32768.0f); }, int16_t {}); break;
        case AV_SAMPLE_FMT_S32: convert ([] (int32_t x) { return (float) x * (1.0f / 2147483648.0f); }, int32_t {}); break;
        case AV_SAMPLE_FMT_S64: convert ([] (int64_t x) { return (float) ((double) x * (1.0 / 9223372036854775808.0)); }, int64_t {}); break;
        case AV_SAMPLE_FMT_FLT: convert ([] (float x) { return x; }, float {}); break;
        case AV_SAMPLE_FMT_DBL: convert ([] (double x) { return (float) x; }, double {}); break;
        default: break; // unknown layouts play as silence
    }
}

/** Decodes the whole stream into writer, placing every frame where its timestamp says so the
    mic stays in time with the others when frames are lost. */
class AvDecode
{
public:
    AvDecode (AvInput& input, StoreWriter& store, DamageLog& damageLog, const std::function<void (double)>& progressCallback)
        : in (input), writer (store), damage (damageLog), progress (progressCallback), raw (input.rawStream())
    {
        damage.rate = in.rate;
        // Timestamps are rounded to the time base: a frame within that (and two samples) of
        // where the previous one ended follows on directly.
        tolerance = 2 + av_rescale_q_rnd (1, in.stream->time_base, { 1, in.rate }, AV_ROUND_UP);
        stated = in.statedLength();
        // MPEG audio decoders start late by their filter bank's delay. ffmpeg drops it (with the
        // encoder's delay) only when a LAME or Xing tag tells it to, which moves the stream's start.
        const auto codec = in.stream->codecpar->codec_id;
        if (std::strcmp (in.format->iformat->name, "mp3") == 0 && (in.stream->start_time == AV_NOPTS_VALUE || in.stream->start_time <= 0))
            delayLeft = codec == AV_CODEC_ID_MP3 ? 529 : codec == AV_CODEC_ID_MP2 || codec == AV_CODEC_ID_MP1 ? 481 : 0;
    }

    /** False when the store cannot take the audio (the writer tells why). */
    bool run()
    {
        AVPacket* packet = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        if (packet == nullptr || frame == nullptr)
        {
            av_packet_free (&packet);
            av_frame_free (&frame);
            return false;
        }
        int errorsInARow = 0, errors = 0;
        while (! writer.failed() && ! writer.full())
        {
            const int result = av_read_frame (in.format, packet);
            if (result == AVERROR_EOF)
                break;
            if (result < 0)
            {
                // A damaged container may resynchronise; but never try endlessly.
                if (in.readFailed || avio_feof (in.io) || ++errorsInARow > 64 || ++errors > 100000)
                {
                    failedAfterLastFrame = true;
                    break;
                }
                continue;
            }
            errorsInARow = 0;
            if (packet->stream_index == in.streamIndex)
            {
                int sent = avcodec_send_packet (in.decoder, packet);
                if (sent == AVERROR (EAGAIN))
                {
                    // The decoder holds output still: take it, then the packet is accepted.
                    receive (*frame);
                    sent = avcodec_send_packet (in.decoder, packet);
                }
                if (sent < 0 && sent != AVERROR (EAGAIN))
                    packetFailed (*packet);
                else
                {
                    goodBytes += packet->size;
                    ++goodPackets;
                    receive (*frame);
                }
            }
            av_packet_unref (packet);
            report();
        }
        avcodec_send_packet (in.decoder, nullptr);
        receive (*frame);
        av_packet_free (&packet);
        av_frame_free (&frame);
        return ! writer.failed();
    }

    /** How many samples (at the file's rate) the store keeps: decoder padding at the end is
        dropped where the container says where the audio ends. */
    int64_t finalLength() const
    {
        const auto length = writer.inputFrames;
        if (containerEnd > 0 && length > containerEnd && length - containerEnd <= std::max<int64_t> (2 * frameSamples, in.rate / 10))
            return containerEnd;
        return length;
    }

    /** Tells what went wrong: damaged stretches, an early end, broken timing. */
    void tell (std::vector<juce::String>& warnings, int64_t length) const
    {
        const auto& file = in.file->file;
        damage.tell (file, warnings);
        if (brokenTimingAt >= 0)
            warnings.push_back (quoted (file) + " has broken timing at " + clockTime ((double) brokenTimingAt / in.rate) + "; the audio after it follows on directly.");
        if (writer.full())
            warnings.push_back (readsFirstHours (file));
        else if (stated > 0 && containerEnd > 0 && length < containerEnd - in.rate / 2)
            warnings.push_back (endsEarly (file, (double) length / in.rate, (double) containerEnd / in.rate));
    }

private:
    void receive (AVFrame& frame)
    {
        while (! writer.failed() && avcodec_receive_frame (in.decoder, &frame) >= 0)
        {
            place (frame);
            av_frame_unref (&frame);
        }
    }

    void packetFailed (const AVPacket& packet)
    {
        if (raw)
        {
            failedBytes += packet.size;
            return;
        }
        failedAfterLastFrame = true;
        if (! haveOrigin && packet.pts != AV_NOPTS_VALUE && (firstFailedPts == AV_NOPTS_VALUE || packet.pts < firstFailedPts))
            firstFailedPts = packet.pts;
    }

    void place (const AVFrame& frame)
    {
        const int64_t n = frame.nb_samples;
        if (n <= 0)
            return;
        frameSamples = std::max (frameSamples, in.decoder->frame_size > 0 ? (int64_t) in.decoder->frame_size : n);
        const auto ts = frame.best_effort_timestamp != AV_NOPTS_VALUE ? frame.best_effort_timestamp : frame.pts;

        if (! haveOrigin)
        {
            haveOrigin = true;
            // The first decoded sample is time zero, unless frames before it were lost.
            origin = firstFailedPts != AV_NOPTS_VALUE && ts != AV_NOPTS_VALUE && firstFailedPts < ts ? firstFailedPts : ts;
            if (origin != AV_NOPTS_VALUE && stated > 0 && in.stream->start_time != AV_NOPTS_VALUE)
                containerEnd = av_rescale_q (in.stream->start_time - origin, in.stream->time_base, { 1, in.rate }) + stated;
            else if (stated > 0)
                containerEnd = stated;
        }
        const bool timed = ! raw && ts != AV_NOPTS_VALUE && origin != AV_NOPTS_VALUE;
        const auto at = timed ? av_rescale_q (ts - origin, in.stream->time_base, { 1, in.rate }) : unknown;

        settle (at);
        if (failedBytes > 0 && ! timed)
        {
            // Bytes that did not decode stand for about as many frames as good bytes do.
            const double bytesPerFrame = goodPackets > 0 ? (double) goodBytes / (double) goodPackets : (double) failedBytes;
            const auto lost = std::max<int64_t> (1, std::llround ((double) failedBytes / bytesPerFrame)) * frameSamples;
            failedBytes = 0;
            damage.add (writer.inputFrames, lost);
            writer.pushSilence (lost);
        }
        failedAfterLastFrame = false;
        toInterleaved (frame, in.channels, held);
        const auto late = std::min (delayLeft, n);
        delayLeft -= late;
        held.erase (held.begin(), held.begin() + late * in.channels);
        heldFrames = n - late;
        heldAt = at == unknown ? unknown : at + late;
    }

    /** Places the frame held back. A frame whose timestamp says it lies elsewhere than right
        after the last one is moved only when the next frame agrees: some demuxers (Ogg Vorbis)
        estimate timestamps within a page, off by part of a block and back again. */
    void settle (int64_t nextAt)
    {
        if (heldFrames == 0)
            return;
        const auto n = heldFrames;
        heldFrames = 0;
        const auto written = writer.inputFrames;
        const auto drift = heldAt == unknown ? 0 : heldAt + shift - written;
        const bool confirmed = nextAt != unknown && std::abs ((nextAt + shift - (written + n)) - drift) <= tolerance;
        int64_t skip = 0;
        if (std::abs (drift) > tolerance && confirmed)
        {
            if (drift > 0)
            {
                const bool believable = containerEnd > 0 ? heldAt + shift <= containerEnd + in.rate : drift <= 60 * (int64_t) in.rate;
                if (believable)
                {
                    damage.add (written, drift);
                    writer.pushSilence (drift);
                }
                else
                    brokenTiming (written, drift);
            }
            else if (-drift < n)
                skip = -drift; // a repeat of what is already placed
            else if (-drift > (int64_t) in.rate)
                brokenTiming (written, drift);
            else
                return; // wholly before the end: a duplicate
        }
        writer.push (held.data() + skip * in.channels, n - skip);
    }

    void brokenTiming (int64_t written, int64_t drift)
    {
        shift -= drift;
        containerEnd = 0;
        if (brokenTimingAt < 0)
            brokenTimingAt = written;
    }

    void report()
    {
        if (! progress || in.file->size <= 0)
            return;
        const double done = std::clamp ((double) in.position / (double) in.file->size, 0.0, 1.0);
        if (done >= reported + 0.01)
        {
            reported = done;
            progress (done);
        }
    }

public:
    /** After the last frame: places the one held back, notes damage at the end. */
    void finish()
    {
        settle (unknown);
        if (failedBytes > 0 || failedAfterLastFrame)
            damage.add (writer.inputFrames, -1);
    }

private:
    AvInput& in;
    StoreWriter& writer;
    DamageLog& damage;
    const std::function<void (double)>& progress;
    const bool raw;
    static constexpr int64_t unknown = std::numeric_limits<int64_t>::min();
    std::vector<float> held;    // the last frame decoded, interleaved, placed once the next one is seen
    int64_t heldFrames = 0, heldAt = unknown; // samples; heldAt from the timestamp
    int64_t tolerance = 2;      // samples
    int64_t stated = -1;        // samples the container states, -1 when it does not
    int64_t containerEnd = 0;   // where the container says the audio ends, 0 when unknown
    bool haveOrigin = false;
    int64_t origin = AV_NOPTS_VALUE, firstFailedPts = AV_NOPTS_VALUE; // time base units
    int64_t shift = 0;          // samples, after broken timestamps
    int64_t brokenTimingAt = -1;
    int64_t frameSamples = 0;
    int64_t delayLeft = 0;      // samples of decoder delay still to drop
    int64_t failedBytes = 0, goodBytes = 0, goodPackets = 0;
    bool failedAfterLastFrame = false;
    double reported = 0.0;
};
} // namespace

bool decodeWithFfmpeg (AvInput& in, StoreWriter& writer, const std::function<void (double)>& progress, int64_t& length,
                       std::vector<juce::String>& notes, juce::String& error)
{
    const auto& file = in.file->file;
    DamageLog damage;
    AvDecode decode (in, writer, damage, progress);
    const bool decoded = decode.run();
    decode.finish();
    length = decode.finalLength();
    if (! decoded || ! writer.finish (length))
    {
        error = writer.failure();
        return false;
    }
    if (in.readFailed && length == 0)
    {
        error = cannotRead (file, EIO);
        return false;
    }
    if (length == 0)
    {
        error = damage.stretches.empty() ? noAudio (file) : "The file " + quoted (file) + " is damaged: none of its audio can be decoded.";
        return false;
    }
    decode.tell (notes, length);
    return true;
}
} // namespace parlohost::reading
