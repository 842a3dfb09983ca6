/*
 * Runs one plug-in instance in one of two ways. Bound to an ARA document, it hands audio to the
 * host's playback and editor renderers, and settings and display data come from the document
 * controller. Unbound, it mixes live through a room it shares with the other instances of its
 * group. A 100 ms timer keeps the room membership, name, lead flag and latency in step with the
 * parameters, and it starts working on the room once prepareToPlay has set livePrepared. The state
 * tree carries the live parameters into and out of the host's saved session.
 */
#include "plugin/PluginProcessor.h"

#include "base/Numbers.h"
#include "base/Utf8.h"
#include "engine/LiltPlaybackRenderer.h"
#include "engine/Pieces.h"
#include "plugin/AutoSettings.h"
#include "plugin/LiltLog.h"
#include "plugin/StateXml.h"

#include <cmath>
#include <cstdlib>

namespace
{
// The choice is made when the code is built, so the text names the build's processor and not the
// machine's: an x86_64 build on an ARM Mac reports the Intel text while it runs under Rosetta.
juce::String architectureText()
{
   #if (defined(__x86_64__) || defined(_M_X64)) && JUCE_MAC
    return "Intel (x86_64) code, i.e. Rosetta or an Intel Mac";
   #elif defined(__x86_64__) || defined(_M_X64)
    return "x86-64 code";
   #elif defined(__aarch64__) || defined(_M_ARM64)
    return "native ARM (arm64) code";
   #else
    return "code for an unusual processor";
   #endif
}

/** The playhead as the editor sees it, from a renderer's last report. signedAge: the report's
    age is read as a signed difference (a report stamped after the reading counts as fresh). */
LiltPlayhead playheadFrom (const liltara::LiltDocumentController::Playhead& report, bool signedAge)
{
    LiltPlayhead p;
    // A report without a sample rate cannot be turned into seconds. Leaving here keeps the
    // division below away from zero and returns a position marked unknown.
    p.known = report.sampleRate > 0.0;
    if (! p.known)
        return p;

    // Sample 96000 at 48000 Hz gives 2.0 seconds.
    p.seconds = (double) report.samplePosition / report.sampleRate;
    // Both readings call an age of up to 699 ms fresh and differ when the report is stamped after
    // the clock was read. An age of -5 ms is fresh when signed, but as an unsigned number it is
    // over four billion and so stale.
    p.fresh = signedAge ? (int32_t) report.ageMs < 700 : report.ageMs <= 699u;

    if (p.fresh && report.playing)
    {
        // The position is carried forward by the report's age so that it does not lag behind the
        // transport, but by no more than 0.1 s: an age of 40 ms adds 0.04 s, an age of 300 ms adds
        // 0.1 s. A stale report is neither moved nor shown as playing.
        p.seconds += std::min ((double) (int32_t) report.ageMs * 0.001, 0.1);
        p.playing = true;
    }
    return p;
}
} // namespace

LiltProcessor::LiltProcessor (EditorFactory factory)
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      editorFactory (std::move (factory))
{
    // This is the fallback for an instance whose state tree holds no theme of its own.
    theme.dark = ThemeState::familyDefault();
    // Live instances of one program link only with each other when PARLO_ROOMS names a scope.
    if (const char* scope = std::getenv ("PARLO_ROOMS"))
        roomScope = scope;
    // The saved defaults are the starting settings, used by the live mix and by getSettings()
    // while no document controller is found.
    settings = liltdefaults::load();

    auto param = std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "bypass", 1 }, "Bypass", false);
    // The raw pointer is taken before release() hands the parameter to the processor, which owns
    // and deletes it from then on. The parameters below follow the same pattern.
    bypass = param.get();
    addParameter (param.release());

    // The live mix where no host binds the instances into one document.
    auto groupParam = std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { "group", 1 }, "Group",
                                                                     juce::StringArray { "A", "B", "C", "D", "E", "F", "G", "H" }, 0);
    group = groupParam.get();
    addParameter (groupParam.release());
    // The range moves in steps of 10 ms, so the parameter takes the values 0, 10, 20, 30, 40 and
    // 50.
    auto lookaheadParam = std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { "lookahead", 1 }, "Look-ahead",
                                                                        juce::NormalisableRange<float> (0.0f, 50.0f, 10.0f), defaultLookaheadMs,
                                                                        juce::AudioParameterFloatAttributes().withLabel ("ms"));
    lookahead = lookaheadParam.get();
    addParameter (lookaheadParam.release());
    auto leadParam = std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "lead", 1 }, "Lead", false);
    lead = leadParam.get();
    addParameter (leadParam.release());

    liltlog::write (juce::String ("plug-in created (build ") + __DATE__ + " " + __TIME__ + "), running as " + architectureText());
    // Started last, so the parameters that the callback reads already exist at the first tick.
    startTimer (100);
}

void LiltProcessor::timerCallback()
{
    // The link is checked at every tick, and the state line at each tenth, about once a second.
    updateLiveLink();
    if (++timerTicks % 10 == 0)
        logStateIfChanged();
}

LiltProcessor::~LiltProcessor()
{
    // No tick may run while the object is being taken apart, so the timer stops before anything
    // else.
    stopTimer();
    if (auto* renderer = getPlaybackRenderer<liltara::LiltPlaybackRenderer>())
        liltlog::write ("closing: " + renderer->describeLilt());
}

juce::AudioProcessorEditor* LiltProcessor::createEditor()
{
    return editorFactory != nullptr ? editorFactory (*this) : nullptr;
}

//==============================================================================
bool LiltProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    // Audio is processed in place in one buffer, so input and output must have the same layout,
    // either mono or stereo.
    const auto out = layouts.getMainOutputChannelSet();
    if (out != juce::AudioChannelSet::mono() && out != juce::AudioChannelSet::stereo())
        return false;
    return layouts.getMainInputChannelSet() == out;
}

void LiltProcessor::prepareLive (double sampleRate, int samplesPerBlock)
{
    // Used by prepareToPlay and again by updateLiveLink when the look-ahead changes. The settings
    // are handed over after each preparation, from this instance's own copy.
    live->prepare ({ sampleRate, samplesPerBlock, std::max (1, getMainBusNumOutputChannels()), lookahead->get() });
    live->setSettings (settings);
}

void LiltProcessor::prepareToPlay (double sampleRate, int samplesPerBlock)
{
    if (! isBoundToARA())
    {
        prepareLive (sampleRate, samplesPerBlock);
        liltlog::write ("live: prepared at " + juce::String (sampleRate) + " Hz, blocks of up to " + juce::String (samplesPerBlock)
                        + " samples, " + juce::String (getMainBusNumOutputChannels()) + " channels, look-ahead " + juce::String (lookahead->get()) + " ms");
        // The latency is read after the mixer is prepared, since it follows from the sample rate
        // and look-ahead given there.
        setLatencySamples (live->latencySamples());
        // This must be set before updateLiveLink, which returns at once while it is false. The
        // direct call joins the room now instead of at the next tick.
        livePrepared = true;
        updateLiveLink();
        return;
    }
    // A bound instance takes no part in the live mix and adds no look-ahead delay, so its latency
    // goes back to zero, also after an earlier unbound run.
    livePrepared = false;
    setLatencySamples (0);
   #if ARA_VALIDATE_API_CALLS
    isPrepared = true;
   #endif

    // A host preparing the instance for offline processing gets renderers that read directly;
    // it prepares again before rendering in real time.
    const auto mode = isNonRealtime() ? juce::ARARenderer::AlwaysNonRealtime::yes : juce::ARARenderer::AlwaysNonRealtime::no;
    const int channels = getMainBusNumOutputChannels();
    if (auto* r = getPlaybackRenderer())
        r->prepareToPlay (sampleRate, samplesPerBlock, channels, juce::AudioProcessor::singlePrecision, mode);
    if (auto* r = getEditorRenderer())
        r->prepareToPlay (sampleRate, samplesPerBlock, channels, juce::AudioProcessor::singlePrecision, mode);
}

void LiltProcessor::releaseResources()
{
    if (! isBoundToARA())
    {
        // A stopped instance leaves its room; the others go on without it.
        live->leave();
        // Forgetting the group makes updateLiveLink see a difference after the next prepareToPlay
        // and join again.
        joinedGroup = {};
        livePrepared = false;
        return;
    }
   #if ARA_VALIDATE_API_CALLS
    isPrepared = false;
   #endif
    if (auto* r = getPlaybackRenderer())
        r->releaseResources();
    if (auto* r = getEditorRenderer())
        r->releaseResources();
}

void LiltProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const juce::ScopedNoDenormals noDenormals;

    // The flag is refreshed for every block, before the renderer runs below, so a bypass change
    // takes effect with the next block.
    if (auto* renderer = getPlaybackRenderer<liltara::LiltPlaybackRenderer>())
        renderer->bypassed = isBypassed();

    // Without a play head or a position this keeps its default, which counts as not playing.
    juce::AudioPlayHead::PositionInfo position;
    if (auto* head = getPlayHead())
        if (auto info = head->getPosition())
            position = *info;

    if (! isBoundToARA())
    {
        // Until prepareToPlay has set up the mixer, or after releaseResources, the block takes the
        // bypass path.
        if (! livePrepared)
        {
            processBlockBypassed (buffer, midi);
            return;
        }
        // Steps line up on the host's timeline while it plays; stopped, the instance counts its
        // own samples (a host that processes while stopped sends one position over and over).
        std::optional<int64_t> timeline;
        if (position.getIsPlaying())
            if (const auto samples = position.getTimeInSamples())
                timeline = *samples;
        // Kept for the state line in the log. It orders no other data between threads, so relaxed
        // access is enough.
        if (buffer.getNumSamples() > largestBlock.load (std::memory_order_relaxed))
            largestBlock.store (buffer.getNumSamples(), std::memory_order_relaxed);
        live->process (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), buffer.getNumSamples(), timeline);
        return;
    }

    const auto realtime = isNonRealtime() ? juce::AudioProcessor::Realtime::no : juce::AudioProcessor::Realtime::yes;
    // Both renderers get the same buffer, the playback renderer first. Either may be missing,
    // depending on the roles the host gave this instance.
    if (auto* r = getPlaybackRenderer())
        r->processBlock (buffer, realtime, position);
    if (auto* r = getEditorRenderer())
        r->processBlock (buffer, realtime, position);
}

double LiltProcessor::getTailLengthSeconds() const
{
    // The ARA extension fills in the tail when it answers for this instance; otherwise the tail is
    // zero.
    double tail = 0.0;
    return getTailLengthSecondsForARA (tail) ? tail : 0.0;
}

//==============================================================================
void LiltProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    if (! state.isValid())
        return;
    // The live mix's parameters, each only when it differs from its default, so the state of an
    // instance nobody changed stays as it was.
    auto keep = [this] (const char* name, bool isDefault, const juce::var& value)
    {
        // Setting a parameter back to its default must also remove what an earlier save wrote.
        // Group C is stored as "C"; back at A, the property disappears, and setStateInformation
        // reads a missing one as the default.
        if (isDefault)
            state.removeProperty (name, nullptr);
        else
            state.setProperty (name, value, nullptr);
    };
    keep ("group", group->getIndex() == 0, group->getCurrentChoiceName());
    // The cast to int loses nothing, because the parameter moves in whole tens of milliseconds.
    keep ("lookahead", lookahead->get() == defaultLookaheadMs, (int) lookahead->get());
    keep ("lead", ! lead->get(), 1);
    // The whole tree is saved, so properties set elsewhere, such as the theme choice, travel with
    // the live parameters.
    if (auto xml = state.createXml())
        copyXmlToBinary (*xml, destData);
}

void LiltProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    // Eight bytes of header come before the text: a four-byte mark and a four-byte length.
    // Anything that is no longer than the header holds no text.
    if (data == nullptr || sizeInBytes <= 8)
        return;

    const auto* bytes = static_cast<const uint8_t*> (data);
    // copyXmlToBinary puts this mark at the front, so data without it was not written by
    // getStateInformation.
    if (juce::ByteOrder::littleEndianInt (bytes) != 0x21324356u)
        return;

    // The length is read as signed, so a stored value of 2^31 or more turns negative and is
    // refused here with zero.
    const auto length = (int32_t) juce::ByteOrder::littleEndianInt (bytes + 4);
    if (length <= 0)
        return;

    // The text ends at the length, the end of the data or a zero byte, whichever comes first;
    // it is copied out so that decoding never reads past the caller's data.
    const auto* start = reinterpret_cast<const char*> (bytes + 8);
    // A blob of 108 bytes that claims a length of 500 yields at most the 100 bytes that follow the
    // header.
    const auto available = (size_t) std::min<int64_t> (length, (int64_t) sizeInBytes - 8);
    const std::string utf8 (start, strnlen (start, available));
    if (! lilt::isStrictUtf8 (utf8.data(), utf8.size()))
        return;

    // The blob holds an XML declaration and one element; it is read with a reader made for bytes
    // from outside (JUCE's general XML parser can loop forever or read past the text on some
    // malformed input).
    const auto element = liltstate::readElement (juce::String::fromUTF8 (utf8.c_str(), (int) utf8.size()));
    // This is the last check. Up to here neither the tree nor a parameter has been touched, so
    // refused data leaves the instance as it was.
    if (! element || ! element->tag.equalsIgnoreCase ("LILTSTATE"))
        return;

    juce::ValueTree restored ("LILTSTATE");
    for (const auto& [name, value] : element->attributes)
        restored.setProperty (juce::Identifier (name), value, nullptr);

    // Properties absent from the restored text are dropped, so nothing from the previous state
    // survives the load. The loop runs backwards because each removal shifts the properties after
    // it.
    for (int i = state.getNumProperties(); --i >= 0;)
    {
        const auto name = state.getPropertyName (i);
        if (! restored.hasProperty (name))
            state.removeProperty (name, nullptr);
    }
    for (int i = 0; i < restored.getNumProperties(); ++i)
    {
        const auto name = restored.getPropertyName (i);
        // The existing tree is updated in place instead of being replaced, so whoever refers to
        // it, such as ThemeState, keeps seeing the current state.
        state.setProperty (name, restored.getProperty (name), nullptr);
    }

    // Values outside what the parameters take leave them at their defaults.
    const auto groupIndex = group->choices.indexOf (state.getProperty ("group", "A").toString().trim().toUpperCase());
    *group = std::max (0, groupIndex);
    // "30" gives 30 ms, while "70" or text that is not a number gives the default. A missing
    // property reads as the default too.
    const auto ahead = lilt::parseNumber (state.getProperty ("lookahead", juce::String (defaultLookaheadMs)).toString());
    *lookahead = ahead.has_value() && *ahead >= 0.0 && *ahead <= 50.0 ? (float) *ahead : defaultLookaheadMs;
    *lead = state.getProperty ("lead", "0").toString().trim() == "1";
}

void LiltProcessor::updateTrackProperties (const TrackProperties& properties)
{
    // updateLiveLink copies the name under the same lock, so it cannot read a string that is half
    // replaced.
    const std::lock_guard<std::mutex> lock (trackNameLock);
    trackName = properties.name.toStdString();
}

void LiltProcessor::useRooms (std::string scope, liltlive::Reach reach)
{
    // Both values are used when a room is opened. An instance already in a room stays there until
    // its group changes or it leaves and joins again.
    roomScope = std::move (scope);
    roomReach = reach;
}

void LiltProcessor::updateLiveLink()
{
    if (! livePrepared || isBoundToARA())
        return;

    std::string name;
    {
        // The name is copied out so that the lock is not held during the room calls below.
        const std::lock_guard<std::mutex> lock (trackNameLock);
        name = trackName;
    }
    // A bypassed instance is out of its room: the others mix without it.
    const auto wanted = isBypassed() ? juce::String() : group->getCurrentChoiceName();
    // An empty joinedGroup means out of any room, so one comparison covers joining, changing
    // group, and leaving on bypass.
    if (wanted != joinedGroup)
    {
        bool refused = false;
        if (wanted.isEmpty())
            live->leave();
        else
        {
            // With the scope "x" and group B the room is called "x/B"; without a scope it is just
            // "B".
            auto room = liltlive::Room::open ((roomScope.empty() ? "" : roomScope + "/") + wanted.toStdString(), roomReach);
            // Asked before the join, because the room pointer is moved away there.
            refused = room->heldByAnotherUser();
            live->join (std::move (room), name, lead->get());
        }
        roomHeldByOther.store (refused);
        liltlog::write (wanted.isEmpty() ? juce::String ("live: out of group ") + joinedGroup : "live: joined group " + wanted);
        if (refused)
            liltlog::write ("live: " + juce::String (heldByOtherText));
        // Recorded even when the room was refused; otherwise each tick would open it again and
        // repeat the log lines.
        joinedGroup = wanted;
        joinedLead = lead->get();
        joinedName = name;
    }
    else if (wanted.isNotEmpty())
    {
        live->rejoinIfLost();
        // Lead and name are passed on only when they differ from what the room was last told. The
        // assignment inside the call records the new value.
        if (lead->get() != joinedLead)
            live->setLead (joinedLead = lead->get());
        if (name != joinedName)
            live->setName (joinedName = name);
    }

    // A new look-ahead is a new latency. Some hosts prepare the instance again when it changes;
    // others (Ardour with the LV2 build) only take the new figure, so the delay is resized here
    // while the host's calls are held: the latency reported is always the delay played.
    const int wantedLatency = lilt::LiveDecision::lookaheadStepsOf (lookahead->get()) * lilt::LiveDecision::stepSamplesAt (getSampleRate());
    if (getSampleRate() <= 0.0)
        return;
    // Latency is whole steps: three steps of 480 samples make 1440.
    if (wantedLatency != getLatencySamples())
        setLatencySamples (wantedLatency);
    // Compared with the mixer itself, not with the figure just reported. If the host answered the
    // new latency by preparing the instance at once, the two already agree and nothing is prepared
    // twice.
    if (wantedLatency != live->latencySamples())
    {
        suspendProcessing (true);
        prepareLive (getSampleRate(), getBlockSize());
        suspendProcessing (false);
        liltlog::write ("live: look-ahead " + juce::String (lookahead->get()) + " ms, " + juce::String (live->latencySamples()) + " samples");
    }
}

std::string LiltProcessor::liveStatus() const
{
    auto status = linkStatus();
    // The refusal flag is brought up to date by the timer, so it can lag just after bypass is
    // switched on; the bypass test keeps an outdated note out.
    if (roomHeldByOther.load() && ! isBypassed())
        status += std::string (" Note: ") + heldByOtherText + ".";
    return status;
}

std::string LiltProcessor::linkStatus() const
{
    const auto letter = group->getCurrentChoiceName().toStdString();
    const auto st = live->state();
    // Each sentence tells the person what the track does now and, where something can be done,
    // what to do. An unlinked instance is told apart by whether bypass caused it.
    switch (st.link)
    {
        case liltlive::LiveMixer::Link::linked:
            return "Linked with " + std::to_string (st.linkedOthers) + (st.linkedOthers == 1 ? " other mic" : " other mics") + " in group "
                   + letter + ": each one turns its own mic down while another person talks.";
        case liltlive::LiveMixer::Link::alone:
            return "Waiting for the other mics: put Parlo on every mic's track, in group " + letter
                   + ", and press play. Alone, this track plays unchanged.";
        case liltlive::LiveMixer::Link::roomFull:
            return "Group " + letter + " already has " + std::to_string (liltlive::roomCapacity)
                   + " mics, so this track plays unchanged; choose another group for it.";
        case liltlive::LiveMixer::Link::otherRate:
            return "The other mics of group " + letter + " run at another sample rate, so this track plays unchanged.";
        case liltlive::LiveMixer::Link::unlinked:
        default:
            return isBypassed() ? "Bypassed: this track plays unchanged and is out of group " + letter + "."
                                : "Not linked to a group: this track plays unchanged.";
    }
}

//==============================================================================
liltara::LiltDocumentController* LiltProcessor::findController() const
{
    if (! isBoundToARA())
        return nullptr;

    // The host may give an instance only some of the three roles. Whichever is present leads to
    // the document controller, so they are tried in turn.
    ARA::PlugIn::DocumentController* dc = nullptr;
    if (auto* view = getEditorView())
        dc = view->getDocumentController();
    else if (auto* playback = getPlaybackRenderer())
        dc = playback->getDocumentController();
    else if (auto* editor = getEditorRenderer())
        dc = editor->getDocumentController();

    return liltara::LiltDocumentController::of (dc);
}

std::vector<juce::ARAPlaybackRegion*> LiltProcessor::allRegions() const
{
    if (! isBoundToARA())
        return {};
    // A playback renderer without regions does not end the search: the editor renderer's regions
    // are used then.
    if (auto* playback = getPlaybackRenderer(); playback != nullptr && ! playback->getPlaybackRegions().empty())
        return playback->getPlaybackRegions();
    if (auto* editor = getEditorRenderer())
        return editor->getPlaybackRegions();
    return {};
}

lilt::Settings LiltProcessor::getSettings() const
{
    // The document's settings win while there is a controller, since its instances share them;
    // this instance's own copy serves otherwise.
    auto* c = findController();
    if (c == nullptr)
        return settings;

    auto s = c->getSettings();
    // Callers always see the full amount for a document, whatever the controller holds;
    // autoSettings and getDisplay start from this value too.
    s.amount = 1.0f;
    return s;
}

void LiltProcessor::setSettings (const lilt::Settings& s)
{
    // The own copy is kept even when bound, because prepareLive hands it to the mixer. The last
    // step saves the settings as the user's defaults for later instances.
    settings = s;
    live->setSettings (s);
    if (auto* c = findController())
        c->setSettings (s);
    liltdefaults::save (s);
}

void LiltProcessor::seekTo (double seconds)
{
    if (auto* c = findController())
        if (auto* playback = c->getDocumentController()->getHostPlaybackController())
            playback->requestSetPlaybackPosition (seconds);
}

LiltPlayhead LiltProcessor::playheadNow() const
{
    // Uses the signed age, so a report that arrives between reading the clock and reading the
    // report still counts as fresh.
    if (auto* c = findController())
        return playheadFrom (c->snapshot().playhead, true);
    return {};
}

void LiltProcessor::setFavoured (const std::string& laneId, bool favoured)
{
    if (auto* c = findController())
        c->setLead (laneId, favoured);
}

std::string LiltProcessor::autoSettings()
{
    auto* c = findController();
    if (c == nullptr)
        return liltauto::nothingToListenTo();

    const auto lilts = c->getLilts();
    // choose() requires at least one lane, so an empty result is answered here with the same
    // message as no result.
    if (lilts == nullptr || lilts->lanes.empty())
        return liltauto::nothingToListenTo();

    const auto choice = liltauto::choose (*lilts, getSettings());
    c->setSettings (choice.settings);
    liltdefaults::save (choice.settings);
    return choice.message;
}

bool LiltProcessor::isBypassed() const
{
    // The value is read through the base class, where getValue() is public. From 0.5 up it counts
    // as bypassed.
    return bypass != nullptr && static_cast<const juce::AudioProcessorParameter*> (bypass)->getValue() >= 0.5f;
}

void LiltProcessor::setBypassed (bool b)
{
    if (bypass == nullptr)
        return;
    // The gesture tells the host that a person is changing the parameter, so it can record
    // automation. Begin and end must stay paired, which is why the test for a real change sits
    // between them.
    bypass->beginChangeGesture();
    if (b != bypass->get())
        bypass->setValueNotifyingHost (b ? 1.0f : 0.0f);
    bypass->endChangeGesture();
}

//==============================================================================
LiltDisplay LiltProcessor::getDisplay() const
{
    LiltDisplay d;
    auto* c = findController();
    if (c == nullptr)
    {
        d.settings = settings;
        // An unbound instance that is not prepared shows its settings alone; the live view stays
        // inactive.
        if (! livePrepared)
            return d;

        auto& v = d.live;
        const auto st = live->state();
        v.active = true;
        v.group = group->getCurrentChoiceName().toStdString();
        v.status = liveStatus();
        // Being alone does not count as passing through: the mixer is working and waits for
        // others. A full room, another sample rate and no link do count.
        v.passesThrough = st.link != liltlive::LiveMixer::Link::linked && st.link != liltlive::LiveMixer::Link::alone;
        // A latency of 1440 samples with steps of 480 is 3 steps, shown as 30 ms.
        v.lookaheadMs = live->latencySamples() / lilt::LiveDecision::stepSamplesAt (getSampleRate()) * 10;
        // Five seconds of gains, one point per 50 ms.
        constexpr int steps = 500, every = 5;
        v.historySeconds = steps * 0.01;
        std::vector<float> history (steps);
        for (const auto& m : live->members())
        {
            LiltLiveMember member;
            // Slots count from zero, so an unnamed mic in slot 0 is listed as "mic 1".
            member.name = m.name.empty() ? "mic " + std::to_string (m.slot + 1) : m.name;
            member.self = m.self;
            member.lead = m.lead;
            member.linked = m.linked;
            member.speaking = m.speaking;
            member.gainDb = m.gainDb;
            live->gainHistory (m.slot, history.data(), steps);
            // Starting at index 4 takes points 4, 9 and so on to 499, which makes 100 points and
            // ends on the last entry of the history.
            for (int i = every - 1; i < steps; i += every)
                member.historyDb.push_back (history[(size_t) i]);
            v.members.push_back (std::move (member));
        }
        return d;
    }

    // Results, counts, gains and playhead below are all taken from this one snapshot instead of
    // asking the controller for each.
    const auto snapshot = c->snapshot();
    d.settings = getSettings();
    d.lilts = snapshot.lilts;
    d.trackCount = snapshot.trackCount;
    d.readyTrackCount = snapshot.readyTrackCount;
    if (snapshot.bleed != nullptr)
        d.bleedLinks = snapshot.bleed->links;
    for (const auto& report : snapshot.gains)
    {
        // A gain of 0.5 becomes about -6 dB. Zero has no logarithm, so it is given the floor of
        // -60 dB, which also holds smaller gains: 0.0005 would be about -66 dB.
        const float db = report.gain > 0.0f ? std::max (-60.0f, 20.0f * std::log10 (report.gain)) : -60.0f;
        d.liltReports.push_back ({ report.key, db });
    }
    const auto regions = allRegions();
    // The first region stands for the track, and its lane key lets the editor find this instance's
    // own lane. Without regions the key stays null.
    if (! regions.empty())
        d.ownTrack = liltara::laneKeyOf (*regions.front());
    d.playhead = playheadFrom (snapshot.playhead, false);
    return d;
}

//==============================================================================
void LiltProcessor::didBindToARA() noexcept
{
    // The base class does its part first; the roles are logged after that.
    juce::AudioProcessorARAExtension::didBindToARA();
    auto yesNo = [] (bool b) { return b ? "yes" : "no"; };
    liltlog::write (juce::String ("bound to the host's ARA document: playback renderer ") + yesNo (getPlaybackRenderer() != nullptr)
                    + ", editor renderer " + yesNo (getEditorRenderer() != nullptr)
                    + ", editor view " + yesNo (getEditorView() != nullptr));
}

juce::String LiltProcessor::stateLine() const
{
    auto* playback = getPlaybackRenderer<liltara::LiltPlaybackRenderer>();

    juce::String line = juce::String ("bound=") + (isBoundToARA() ? "yes" : "no");
    line << " roles=";
    if (getPlaybackRenderer() != nullptr)
        line << "audio ";
    if (getEditorView() != nullptr)
        line << "window";
    line << " regions=" << (int) allRegions().size();
    if (livePrepared)
    {
        static const char* const links[] = { "unlinked", "alone", "linked", "room full", "other rate" };
        const auto st = live->state();
        // The table is indexed by the number of the link value, so its order must follow that of
        // the Link values. The clamp keeps the index inside the five names.
        line << " | live group=" << group->getCurrentChoiceName() << " link=" << links[std::clamp ((int) st.link, 0, 4)]
             << " others=" << st.linkedOthers << " latency=" << live->latencySamples() << " blocks=" << largestBlock.load();
    }

    if (auto* c = findController())
    {
        const auto snapshot = c->snapshot();
        line << " tracks=" << snapshot.trackCount << " analysed=" << snapshot.readyTrackCount << " lilts=";
        if (snapshot.lilts != nullptr)
            line << (int) snapshot.lilts->lanes.size() << " mics";
        else
            line << "none";
    }

    if (playback != nullptr)
    {
        line << " | audio blocks=" << (playback->blocksRendered.load() < 1 ? "none yet" : "arriving")
             << " playing=" << (playback->playing.load() ? "yes" : "no")
             << " | " << playback->describeLilt();
    }
    return line;
}

void LiltProcessor::logStateIfChanged()
{
    const auto line = stateLine();
    // The whole line is compared, so any change in it, such as a new largest block or another mic,
    // brings one log entry, and an idle instance adds nothing.
    if (line != lastStateLine)
    {
        lastStateLine = line;
        liltlog::write (line);
    }
}
