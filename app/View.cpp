// parlo view: the plug-in's window on a session, as a workstation would show it, with a
// transport that the space bar starts and stops. The audio plays through the default output
// device when there is one; without one, a silent clock runs the transport at real time so
// that the playhead, seeking and following work all the same.

#include "app/Commands.h"
#include "editor/LiltEditor.h"
#include "host/SessionHost.h"
#include "plugin/PluginContext.h"
#include "plugin/PluginProcessor.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <iostream>

#if JUCE_LINUX
 #include <dlfcn.h>
#endif

namespace parloapp
{
const char* const viewHelp =
    "Usage: parlo view [options] FILE...\n"
    "\n"
    "Opens the Parlo plug-in's window on a session of one mic file per person, after reading\n"
    "and analysing it, with a transport: the space bar starts and stops playback, a click in\n"
    "the lanes moves the playhead. Plays through the default audio output when there is one;\n"
    "otherwise the transport runs silently at real time. Settings you change in the window\n"
    "become your defaults, as in a workstation.\n"
    "\n"
    "Options:\n"
    "  --track NAME   show the window of this track (a file's name without extension);\n"
    "                 default: the first\n"
    "  --all          play all tracks mixed (default: the shown track alone)\n"
    "  --play         start playing at once\n"
    "  --help         this text\n";

namespace
{
constexpr int maxBlock = 2048;

/** The session's transport: renders every track block by block at the session's rate, on the
    audio thread of the output device or on the message thread for the silent clock, and hears
    the host's seek requests. */
class Transport final : public juce::AudioSource
{
public:
    Transport (parlohost::SessionHost& h, int shownTrack, bool all, double sessionRate, int64_t lengthSamples)
        : host (h), shown (shownTrack), mixAll (all), rate (sessionRate), length (lengthSamples)
    {
        for (int t = 0; t < host.numTracks(); ++t)
            blocks.emplace_back (host.channelsOf (t), maxBlock);
    }

    // [message thread]
    void togglePlaying()
    {
        if (! playing.load() && position.load() >= length)
            seekTarget = 0;
        playing = ! playing.load();
    }

    /** [message thread] The host's requested position, honoured at the next block. */
    void seek (double seconds)
    {
        seekTarget = juce::jlimit<int64_t> (0, length, (int64_t) std::llround (seconds * rate));
    }

    void prepareToPlay (int, double) override {}
    void releaseResources() override {}

    /** [audio thread, or the message thread with the silent clock] */
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override
    {
        info.clearActiveBufferRegion();
        for (int done = 0; done < info.numSamples;)
        {
            const int n = std::min (maxBlock, info.numSamples - done);
            render (info.buffer, info.startSample + done, n);
            done += n;
        }
    }

    /** Renders n samples of every track; the shown track (or all) is added to out, if given. */
    void render (juce::AudioBuffer<float>* out, int outStart, int n)
    {
        if (const auto target = seekTarget.exchange (-1); target >= 0)
            position = target;

        const bool isPlaying = playing.load();
        const int64_t pos = position.load();

        // Every instance renders every block, as in a workstation, so each one reports its
        // gain and the playhead to the document.
        for (int t = 0; t < host.numTracks(); ++t)
        {
            auto& block = blocks[(size_t) t];
            block.setSize (host.channelsOf (t), n, false, false, true);
            block.clear();
            host.renderBlock (t, block, pos, isPlaying);

            if (out != nullptr && isPlaying && (mixAll || t == shown))
                for (int c = 0; c < out->getNumChannels(); ++c)
                    out->addFrom (c, outStart, block, std::min (c, block.getNumChannels() - 1), 0, n);
        }

        if (isPlaying)
        {
            const int64_t next = pos + n;
            // A seek asked for during this block wins over the advance.
            int64_t expected = pos;
            position.compare_exchange_strong (expected, std::min (next, length));
            if (next >= length)
                playing = false;
        }
    }

    double seconds() const { return (double) position.load() / rate; }

    parlohost::SessionHost& host;
    const int shown;
    const bool mixAll;
    const double rate;
    const int64_t length;
    std::atomic<bool> playing { false };
    std::atomic<int64_t> position { 0 };
    std::atomic<int64_t> seekTarget { -1 };

private:
    std::vector<juce::AudioBuffer<float>> blocks;
};

/** Runs the document's scheduler, hands the host's seek requests to the transport and, with no
    output device, renders the transport at real time itself. [message thread] */
class Clock final : public juce::Timer
{
public:
    Clock (parlohost::SessionHost& h, Transport& t, bool silentClock) : host (h), transport (t), silent (silentClock)
    {
        last = juce::Time::getMillisecondCounterHiRes();
        startTimer (10);
    }

    void timerCallback() override
    {
        if (host.requestedPosition.has_value())
        {
            transport.seek (*host.requestedPosition);
            host.requestedPosition.reset();
        }

        const double now = juce::Time::getMillisecondCounterHiRes();
        if (now - lastTick >= 100.0)
        {
            lastTick = now;
            host.tick();
        }

        if (silent)
        {
            // At most half a second of catching up after a stall.
            const double due = std::min (0.5, (now - last) * 0.001) * transport.rate + carry;
            last = now;
            auto samples = (int64_t) due;
            carry = due - (double) samples;
            while (samples > 0)
            {
                const int n = (int) std::min<int64_t> (maxBlock, samples);
                transport.render (nullptr, 0, n);
                samples -= n;
            }
        }
    }

private:
    parlohost::SessionHost& host;
    Transport& transport;
    const bool silent;
    double last = 0.0, lastTick = 0.0, carry = 0.0;
};

class ViewWindow final : public juce::DocumentWindow
{
public:
    ViewWindow (const juce::String& title, juce::AudioProcessorEditor& editor, Transport& t)
        : juce::DocumentWindow (title, juce::Colour (0xFF1F1D1A), juce::DocumentWindow::allButtons), transport (t)
    {
        setUsingNativeTitleBar (true);
        setContentNonOwned (&editor, true);
        setResizable (true, false);
        setResizeLimits (560, 560, 2400, 1600);
        setWantsKeyboardFocus (true);
        centreWithSize (getWidth(), getHeight());
    }

    void closeButtonPressed() override { juce::MessageManager::getInstance()->stopDispatchLoop(); }

    bool keyPressed (const juce::KeyPress& key) override
    {
        if (key == juce::KeyPress::spaceKey)
        {
            transport.togglePlaying();
            return true;
        }
        return juce::DocumentWindow::keyPressed (key);
    }

private:
    Transport& transport;
};

#if JUCE_LINUX
/** The library gives every new window the WM_PROTOCOLS property, looking the atom up without
    creating it; on an X server where no window manager ever created it (a bare Xvfb) the lookup
    yields nothing and the server refuses the window, which ends the process. Creating the
    standard (ICCCM) window manager atoms before the library first talks to the server avoids that. The
    connection stays open for the life of the process, so a server that resets when its last
    client leaves keeps them. */
void createWindowManagerAtoms()
{
    using OpenDisplay = void* (*) (const char*);
    using InternAtom = unsigned long (*) (void*, const char*, int);

    auto* x11 = dlopen ("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (x11 == nullptr)
        return;
    auto open = reinterpret_cast<OpenDisplay> (dlsym (x11, "XOpenDisplay"));
    auto intern = reinterpret_cast<InternAtom> (dlsym (x11, "XInternAtom"));
    if (open == nullptr || intern == nullptr)
        return;

    static void* const display = open (nullptr);
    if (display != nullptr)
        for (const char* name : { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "WM_STATE", "WM_CHANGE_STATE" })
            intern (display, name, 0); // a round trip: the atom exists when it returns
}
#endif

bool hasDisplay()
{
   #if JUCE_LINUX
    createWindowManagerAtoms();
   #endif
    return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
}
} // namespace

int runView (const std::vector<std::string>& args)
{
    auto fail = [] (const juce::String& sentence, int status = 1)
    {
        std::cerr << "parlo: " << sentence << "\n";
        return status;
    };

    juce::StringArray files;
    juce::String trackName;
    bool all = false, playAtOnce = false;
    for (size_t i = 0; i < args.size(); ++i)
    {
        const auto& a = args[i];
        if (a == "--help" || a == "-h")
        {
            std::cout << viewHelp;
            return 0;
        }
        if (a == "--track")
        {
            if (i + 1 >= args.size())
                return fail ("The option --track needs a track name.", 2);
            trackName = juce::String::fromUTF8 (args[++i].c_str());
        }
        else if (a == "--all")
            all = true;
        else if (a == "--play")
            playAtOnce = true;
        else if (a.size() > 1 && a[0] == '-')
            return fail ("Unknown option '" + juce::String (a) + "'; run 'parlo view --help' for the options.", 2);
        else
            files.add (juce::String::fromUTF8 (a.c_str()));
    }
    if (files.isEmpty())
        return fail ("Give the mic files to view, one per person.", 2);

    parlohost::Session session;
    juce::String error;
    if (! parlohost::Session::fromFiles (files, session, error))
        return fail (error);

    int shown = 0;
    if (trackName.isNotEmpty())
    {
        shown = -1;
        for (size_t t = 0; t < session.tracks.size() && shown < 0; ++t)
            if (juce::String (session.tracks[t].name.value_or ("")).equalsIgnoreCase (trackName))
                shown = (int) t;
        if (shown < 0)
            return fail ("No track is called '" + trackName + "'; tracks are named after their files.");
    }

    const double rate = session.sampleRate;
    int64_t length = 0;
    for (const auto& track : session.tracks)
        length = std::max (length, track.regions.front().audio->numSamples);
    if (length <= 0)
        return fail ("The files hold no audio.");

    if (! hasDisplay())
        return fail ("The view needs a display; run it in a desktop session or under xvfb-run.");

    parlohost::HostOptions options;
    options.engine = liltplugin::userContext();
    options.editor = [] (LiltProcessor& p) { return new LiltEditor (p); };
    parlohost::SessionHost host (std::move (options));
    host.open (session);

    int lastReported = -1;
    const bool analysed = host.analyse ([&] (const parlohost::SessionHost::Progress& p)
    {
        if (p.analysed != lastReported)
        {
            lastReported = p.analysed;
            std::cerr << "reading: " << p.analysed << " of " << p.tracks << " mics\n";
        }
    }, error);
    if (! analysed)
        return fail (error);

    host.prepare (rate, maxBlock, true);
    Transport transport (host, shown, all, rate, length);

    // The default output device, asked to run at the session's rate; the transport is
    // resampled when it runs at another.
    juce::AudioDeviceManager devices;
    juce::ResamplingAudioSource resampler (&transport, false, 2);
    juce::AudioSourcePlayer player;
    bool withDevice = false;
    {
        juce::AudioDeviceManager::AudioDeviceSetup setup;
        setup.sampleRate = rate;
        const auto deviceError = devices.initialise (0, 2, nullptr, true, {}, &setup);
        if (auto* device = devices.getCurrentAudioDevice(); deviceError.isEmpty() && device != nullptr && device->getCurrentSampleRate() > 0.0)
        {
            const double deviceRate = device->getCurrentSampleRate();
            resampler.setResamplingRatio (rate / deviceRate);
            player.setSource (std::abs (deviceRate - rate) < 0.5 ? static_cast<juce::AudioSource*> (&transport) : &resampler);
            devices.addAudioCallback (&player);
            withDevice = true;
            std::cerr << "playing through '" << device->getName() << "'; space starts and stops\n";
        }
        else
        {
            std::cerr << "no audio output; the transport runs silently; space starts and stops\n";
        }
    }

    {
        Clock clock (host, transport, ! withDevice);
        auto& processor = host.processor (shown);
        std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditorIfNeeded());
        {
            ViewWindow window ("Parlo - " + juce::String (session.tracks[(size_t) shown].name.value_or ("track")), *editor, transport);
            window.setVisible (true);
            window.toFront (true);
            window.grabKeyboardFocus();
            if (playAtOnce)
                transport.togglePlaying();
            juce::MessageManager::getInstance()->runDispatchLoop();
            window.clearContentComponent();
        }
        editor.reset();
        clock.stopTimer();
    }

    if (withDevice)
    {
        devices.removeAudioCallback (&player);
        player.setSource (nullptr);
        devices.closeAudioDevice();
    }
    return 0;
}
} // namespace parloapp
