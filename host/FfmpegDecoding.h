#pragma once

// Decoding with ffmpeg's libraries: every format libsndfile does not read in place. The input
// reads the open file through pread; opening anything else (a playlist's entries, a concat
// list's files) is refused. Frames are placed where their timestamps say, so a mic stays in
// time with the others when frames are lost, and damaged stretches play as silence.

#include "host/AudioFileWords.h"
#include "host/OpenFile.h"

extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace parlohost::reading
{
class StoreWriter;

/** Silences ffmpeg's own log once: damage is told as sentences. */
void quietFfmpeg();

/** The audio stream of a file as ffmpeg opens it, with its decoder. */
struct AvInput
{
    AvInput() = default;
    AvInput (const AvInput&) = delete;
    AvInput& operator= (const AvInput&) = delete;
    ~AvInput()
    {
        if (decoder != nullptr)
            avcodec_free_context (&decoder);
        if (format != nullptr)
            avformat_close_input (&format);
        if (io != nullptr)
        {
            av_freep (&io->buffer);
            avio_context_free (&io);
        }
    }

    /** Null and one sentence when the file holds no audio ffmpeg can decode. */
    static std::unique_ptr<AvInput> open (std::shared_ptr<const OpenFile> file, juce::String& error)
    {
        quietFfmpeg();
        auto in = std::make_unique<AvInput>();
        in->file = std::move (file);
        const auto& source = in->file->file;
        constexpr int bufferBytes = 65536;
        auto* buffer = static_cast<unsigned char*> (av_malloc (bufferBytes));
        in->io = buffer != nullptr ? avio_alloc_context (buffer, bufferBytes, 0, in.get(), &AvInput::read, nullptr, &AvInput::seek) : nullptr;
        in->format = avformat_alloc_context();
        if (in->io == nullptr || in->format == nullptr)
        {
            if (in->io == nullptr)
                av_free (buffer);
            error = "Parlo ran out of memory opening " + quoted (source) + ".";
            return nullptr;
        }
        in->format->pb = in->io;
        in->format->flags |= AVFMT_FLAG_CUSTOM_IO;
        in->format->io_open = [] (AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR (EPERM); };
        if (avformat_open_input (&in->format, source.getFullPathName().toRawUTF8(), nullptr, nullptr) < 0)
        {
            in->format = nullptr; // freed by avformat_open_input
            error = notAudio (source);
            return nullptr;
        }
        avformat_find_stream_info (in->format, nullptr);
        const AVCodec* codec = nullptr;
        in->streamIndex = av_find_best_stream (in->format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
        if (in->streamIndex == AVERROR_DECODER_NOT_FOUND)
        {
            const auto* anyAudio = [&]() -> AVStream*
            {
                for (unsigned i = 0; i < in->format->nb_streams; ++i)
                    if (in->format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
                        return in->format->streams[i];
                return nullptr;
            }();
            error = "The file " + quoted (source) + " holds audio in a format Parlo cannot decode ("
                    + juce::String (anyAudio != nullptr ? avcodec_get_name (anyAudio->codecpar->codec_id) : "unknown") + ").";
            return nullptr;
        }
        if (in->streamIndex < 0 || codec == nullptr)
        {
            error = notAudio (source);
            return nullptr;
        }
        for (unsigned i = 0; i < in->format->nb_streams; ++i)
            if ((int) i != in->streamIndex)
                in->format->streams[i]->discard = AVDISCARD_ALL;
        in->stream = in->format->streams[in->streamIndex];
        // ffmpeg's decoders refuse a stream of more channels than they take as a format they
        // cannot decode; the count is the reason.
        if (const int count = in->stream->codecpar->ch_layout.nb_channels; count > maximumChannels)
        {
            error = tooManyChannels (source, count);
            return nullptr;
        }

        in->decoder = avcodec_alloc_context3 (codec);
        if (in->decoder == nullptr || avcodec_parameters_to_context (in->decoder, in->stream->codecpar) < 0)
        {
            error = "Parlo ran out of memory opening " + quoted (source) + ".";
            return nullptr;
        }
        in->decoder->pkt_timebase = in->stream->time_base; // lets the decoder drop encoder delay and padding
        in->decoder->thread_count = 1;
        if (avcodec_open2 (in->decoder, codec, nullptr) < 0)
        {
            error = "The file " + quoted (source) + " holds audio in a format Parlo cannot decode (" + juce::String (codec->name) + ").";
            return nullptr;
        }
        in->rate = in->decoder->sample_rate > 0 ? in->decoder->sample_rate : in->stream->codecpar->sample_rate;
        in->channels = in->decoder->ch_layout.nb_channels > 0 ? in->decoder->ch_layout.nb_channels : in->stream->codecpar->ch_layout.nb_channels;
        if (in->rate <= 0 || in->channels <= 0)
        {
            error = noAudio (source);
            return nullptr;
        }
        return in;
    }

    /** The length the container states (samples at the file's rate from its start), or -1. */
    int64_t statedLength() const
    {
        if (format->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE)
            return -1; // a guess from the bit rate, wrong for variable rates
        if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
            return av_rescale_q (stream->duration, stream->time_base, { 1, rate });
        if (format->duration != AV_NOPTS_VALUE && format->duration > 0)
            return av_rescale (format->duration, rate, AV_TIME_BASE);
        return -1;
    }

    /** What probing tells: the stated length, else a guess from the bit rate. */
    int64_t estimatedLength() const
    {
        if (const auto stated = statedLength(); stated > 0)
            return stated;
        if (format->duration != AV_NOPTS_VALUE && format->duration > 0)
            return av_rescale (format->duration, rate, AV_TIME_BASE);
        return 0;
    }

    juce::String formatName() const
    {
        const auto container = juce::String (format->iformat->long_name != nullptr ? format->iformat->long_name : format->iformat->name);
        const auto* descriptor = avcodec_descriptor_get (stream->codecpar->codec_id);
        return container + ", " + juce::String (descriptor != nullptr && descriptor->long_name != nullptr ? descriptor->long_name : avcodec_get_name (stream->codecpar->codec_id));
    }

    /** Elementary streams whose timestamps the demuxer counts from frames, so they say nothing
        about frames that were lost; their damage is measured in bytes instead. */
    bool rawStream() const
    {
        static const char* const names[] = { "mp3", "aac", "ac3", "eac3", "dts", "truehd", "mlp", "flac", "mpc", "mpc8", "amr", "gsm" };
        return std::any_of (std::begin (names), std::end (names), [&] (const char* n) { return std::strcmp (format->iformat->name, n) == 0; });
    }

    static int read (void* opaque, uint8_t* buffer, int bytes)
    {
        auto& in = *static_cast<AvInput*> (opaque);
        const auto n = in.file->readAt (buffer, bytes, in.position);
        if (n < 0)
        {
            in.readFailed = true;
            return AVERROR (EIO);
        }
        if (n == 0)
            return AVERROR_EOF;
        in.position += n;
        return (int) n;
    }

    static int64_t seek (void* opaque, int64_t offset, int whence)
    {
        auto& in = *static_cast<AvInput*> (opaque);
        whence &= ~AVSEEK_FORCE;
        if (whence == AVSEEK_SIZE)
            return in.file->size;
        const int64_t base = whence == SEEK_CUR ? in.position : whence == SEEK_END ? in.file->size : 0;
        if (base + offset < 0)
            return AVERROR (EINVAL);
        return in.position = base + offset;
    }

    std::shared_ptr<const OpenFile> file;
    int64_t position = 0; // bytes
    bool readFailed = false;
    AVIOContext* io = nullptr;
    AVFormatContext* format = nullptr;
    AVCodecContext* decoder = nullptr;
    AVStream* stream = nullptr;
    int streamIndex = -1;
    int rate = 0; // Hz
    int channels = 0;
};

/** Decodes the whole stream of in into writer (not finished: its length is left to the caller,
    at the file's rate, in length). notes gets what the user should know (damaged stretches, an
    early end, broken timing). False with one sentence in error when the audio cannot be kept
    or none of it decodes. */
bool decodeWithFfmpeg (AvInput& in, StoreWriter& writer, const std::function<void (double)>& progress, int64_t& length,
                       std::vector<juce::String>& notes, juce::String& error);
} // namespace parlohost::reading
