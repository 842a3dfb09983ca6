// parlo mix as a hurried user and a hostile file meet it: recordings are never written over,
// lying or strange files are refused or read for what they hold, every failure is said, and
// nothing is left half done.

#include "app/Mix.h"
#include "app/OutputTransaction.h"
#include "base/UserFiles.h"
#include "fixtures/Conversation.h"
#include "plugin/LiltDefaults.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <cstdio>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// Shares one folder and one two-microphone conversation among the tests, which keep apart by using
// their own names inside the folder. A test reaches parlo mix in two ways: run calls the parser
// and the mix in this process and keeps the two streams apart, while runCommand starts the real
// binary where a limit, a signal or a kill is needed. The shared recordings must come out of each
// test unchanged, since later tests read them again.
class MixSafetyTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Must be set before the loop below, because input builds its paths from it.
        folder = new juce::File (parlotest::newTempFolder ("parlo-safety"));
        auto setup = parlotest::uniformSetup (2, 12.0, 14.0, 3.0, 71);
        setup.turns = { { 0, 0.5, 5.5 }, { 1, 6.0, 11.5 } };
        // Kept in memory as well as on disk: one test damages a copy of mics[1], another compares
        // a written length with mics[0].
        conversation = new parlotest::Conversation (parlotest::makeConversation (setup));
        for (int m = 0; m < 2; ++m)
            parlotest::writeWav (input (m), conversation->mics[(size_t) m], 48000);
    }

    static void TearDownTestSuite()
    {
        // Takes the outputs of the tests along, so a test need not remove its own.
        folder->deleteRecursively();
        delete folder;
        delete conversation;
    }

    // Runs before each test, not once for the suite: one test saves defaults with range2 at -100,
    // and another expects that no defaults file exists.
    void SetUp() override { parlotest::resetUserFiles(); }

    static juce::File input (int m) { return folder->getChildFile ("mic" + juce::String (m) + ".wav"); }
    static std::string path (const juce::File& f) { return f.getFullPathName().toStdString(); }

    /** A path as one word of a shell line. */
    static std::string quoted (const juce::File& f) { return "'" + f.getFullPathName().replace ("'", "'\\''").toStdString() + "'"; }

    // What a run gave. After run, out and err are the two streams; after runCommand, out is empty
    // and err holds both. A status of -1 means the command could not be started or did not exit by
    // itself.
    struct Run
    {
        int status = 0;
        std::string out, err;
    };

    // Takes the words that follow "parlo mix". A refusal by the parser comes back as status 2 with
    // its bare text, which has no line end, so expectOneSentence suits failures reported by the
    // mix itself, not those of the parser.
    static Run run (std::vector<std::string> args)
    {
        Run r;
        parloapp::MixOptions options;
        std::string error;
        if (! parloapp::parseMixOptions (args, options, error))
            return { 2, {}, error };
        std::ostringstream o, e;
        r.status = parloapp::mix (options, o, e);
        r.out = o.str();
        r.err = e.str();
        return r;
    }

    /** The parlo command itself, through a shell line (for limits and signals); err gets what it
        prints on both streams. */
    static Run runCommand (const std::string& shellLine)
    {
        Run r;
        // The braces group the whole line, so 2>&1 also covers what the shell itself prints. A
        // line that ends in exec lets parlo take the shell's place, so pclose then sees how parlo
        // itself ended.
        auto* pipe = ::popen (("{ " + shellLine + "; } 2>&1").c_str(), "r");
        if (pipe == nullptr)
            return { -1, {}, "cannot start" };
        char buffer[4096];
        // Reads until the pipe closes, before pclose waits, so a command with much output cannot
        // block on a full pipe.
        for (size_t n; (n = std::fread (buffer, 1, sizeof buffer, pipe)) > 0;)
            r.err.append (buffer, n);
        const int status = ::pclose (pipe);
        // A command killed by a signal has no exit status and becomes -1, which the kill test
        // counts.
        r.status = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
        return r;
    }

    // The plain command line for both microphones into one folder. Tests append their further
    // options to it.
    static std::vector<std::string> both (const juce::File& out)
    {
        return { path (input (0)), path (input (1)), "--out", path (out), "--quiet" };
    }

    // A file that cannot be read gives an empty block, so equal blocks alone do not prove that a
    // file exists.
    static juce::MemoryBlock bytesOf (const juce::File& f)
    {
        juce::MemoryBlock b;
        f.loadFileAsData (b);
        return b;
    }

    static inline juce::File* folder = nullptr;
    static inline parlotest::Conversation* conversation = nullptr;
};

/** One sentence (one line), naming what went wrong. */
void expectOneSentence (const std::string& err, const std::string& says)
{
    EXPECT_NE (err.find (says), std::string::npos) << err;
    // Exactly one line end is wanted: a message without one fails as much as a message of two
    // lines.
    EXPECT_EQ (std::count (err.begin(), err.end(), '\n'), 1) << "one sentence: " << err;
}
} // namespace

TEST_F (MixSafetyTest, NoOutputStateOrPictureIsEverWrittenOverARecording)
{
    const auto out = folder->getChildFile ("out1");
    const auto link = folder->getChildFile ("inputs-link");
    const auto inside = folder->getChildFile ("inside");
    inside.createDirectory();
    // The link points at the folder that holds it, so inputs-link/mic0.wav and mic0.wav are one
    // file under two paths. Comparing the paths as text would not find that.
    ASSERT_EQ (::symlink (path (*folder).c_str(), path (link).c_str()), 0);
    const auto original0 = bytesOf (input (0)), original1 = bytesOf (input (1));

    struct Case
    {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        // A tab-completion slip: the state names an input.
        { { path (input (0)), path (input (1)), "--out", path (out), "--state", path (input (1)) }, "is the input" },
        // --out spelt through a link to the inputs' folder.
        { { path (input (0)), path (input (1)), "--out", path (link) }, "would overwrite the input" },
        // Inputs spelt through the link, --out the real folder.
        { { path (link.getChildFile ("mic0.wav")), path (link.getChildFile ("mic1.wav")), "--out", path (*folder) }, "would overwrite the input" },
        { { path (input (0)), path (input (1)), "--out", path (out), "--picture", path (link.getChildFile ("mic0.wav")) }, "is the input" },
        // Folders where a file belongs are refused, not replaced.
        { { path (input (0)), path (input (1)), "--out", path (out), "--state", path (inside) }, "is a folder" },
        { { path (input (0)), path (input (1)), "--out", path (out), "--picture", path (inside) }, "is a folder" },
    };
    // A track is written under its input's file name, mic0.wav to out/mic0.wav. An --out that
    // leads to the inputs' folder, by either spelling, would therefore land on the recordings.
    for (const auto& c : cases)
    {
        const auto r = run (c.args);
        EXPECT_NE (r.status, 0) << c.says;
        expectOneSentence (r.err, c.says);
    }
    EXPECT_EQ (bytesOf (input (0)), original0);
    EXPECT_EQ (bytesOf (input (1)), original1);
    EXPECT_TRUE (inside.isDirectory());
    EXPECT_FALSE (out.exists());
    // Temporaries have names such as .mix.wav.4000001-7f3a9c.partial. JUCE's wildcard also matches
    // names with a leading dot, so this pattern finds them.
    EXPECT_EQ (folder->getNumberOfChildFiles (juce::File::findFiles, "*.partial"), 0);
    link.deleteFile();
}

TEST_F (MixSafetyTest, OnlyAParloStateIsReadOrWrittenOver)
{
    const auto out = folder->getChildFile ("out2");
    const auto text = folder->getChildFile ("notes.txt");
    const auto newer = folder->getChildFile ("newer.state");
    const auto huge = folder->getChildFile ("huge.state");
    const auto fifo = folder->getChildFile ("pipe.state");
    text.replaceWithText ("my notes");
    {
        juce::MemoryOutputStream archive; // a state from a newer Parlo: version 6
        // The archive starts with its version. The limits test below writes 5 here and is read, so
        // 6 stands for a version this parlo does not know.
        archive.writeInt (6);
        for (float f : { 1.0f, 12.0f, -6.0f, 10.0f, 700.0f })
            archive.writeFloat (f);
        newer.replaceWithData (archive.getData(), archive.getDataSize());
    }
    {
        juce::FileOutputStream big (huge);
        // 2 * 1048576 / 4 is 524288 integers of 4 bytes, so 2 MiB, twice the limit. The first one
        // is 5, a version that is read elsewhere, so the size is what must be reported. The block
        // around the stream closes the file before it is used.
        for (int i = 0; i < 2 * 1048576 / 4; ++i)
            big.writeInt (5);
    }
    // Opening a pipe for reading waits until someone writes to it, so this state has to be refused
    // by its type. A run that opened it first would hang here.
    ASSERT_EQ (::mkfifo (path (fifo).c_str(), 0644), 0);

    struct Case
    {
        juce::File state;
        const char* says;
    } cases[] = {
        { text, "is not a Parlo state" },
        { input (0), "is the input" },
        { newer, "is not a Parlo state, or was written by a newer Parlo" },
        { huge, "larger than 1 MiB" },
        { fifo, "not a regular file" },
        { juce::File ("/dev/zero"), "not a regular file" },
    };
    for (const auto& c : cases)
    {
        struct stat info {};
        const bool regular = ::stat (path (c.state).c_str(), &info) == 0 && S_ISREG (info.st_mode);
        // The bytes are kept just for regular files below 100000 bytes. Reading /dev/zero would
        // not end, the pipe would wait, and the 2 MiB file is passed over for its size; these get
        // an empty block, and the comparison below is skipped.
        const auto before = regular && c.state.getSize() < 100000 ? bytesOf (c.state) : juce::MemoryBlock();
        auto args = both (out);
        args.insert (args.end(), { "--state", path (c.state) });
        const auto r = run (args);
        EXPECT_NE (r.status, 0) << c.says;
        expectOneSentence (r.err, c.says);
        if (before.isEmpty())
            continue;
        EXPECT_EQ (bytesOf (c.state), before) << "left as it is: " << path (c.state);
    }
    EXPECT_FALSE (out.exists()) << "refused before any work";

    // A session file that is a device or a pipe is refused at once too.
    for (const auto& session : { juce::File ("/dev/zero"), fifo })
    {
        // A session takes the place of the input files, so no recordings are named here.
        const auto r = run ({ "--session", path (session), "--out", path (out) });
        EXPECT_NE (r.status, 0);
        expectOneSentence (r.err, "not a regular file");
    }
    fifo.deleteFile();
}

TEST_F (MixSafetyTest, ASecondRunIntoAFolderAnotherRunIsWritingIsRefused)
{
    // Another run holds the folder (its lock is taken here, as that run takes it).
    const auto out = folder->getChildFile ("shared");
    ASSERT_TRUE (out.createDirectory());
    {
        // Holds the lock until the end of this block, and the last run of the test relies on its
        // release there. Both holders live in this process, so the lock must keep two transactions
        // apart, not just two processes.
        parloapp::OutputTransaction other;
        juce::String error;
        ASSERT_TRUE (other.lock ({ out }, error)) << error;
        const auto r = run (both (out));
        EXPECT_NE (r.status, 0);
        expectOneSentence (r.err, "'" + path (out) + "' is being written by another parlo run.");
        // The count includes hidden names, so the lock itself must not show as a file in the
        // folder either.
        EXPECT_EQ (out.getNumberOfChildFiles (juce::File::findFiles), 0) << "nothing of the refused run";
    }
    EXPECT_EQ (run (both (out)).status, 0) << "the folder is free once the other run is done";
}

// The command is killed (SIGKILL, at a step the test sets) at each step of putting four files in
// place: the journal's going in place, the four renames, the journal's removal. Every file is always there, and once the
// next run into the folder has taken it, the set is the old one or the new one, whole.
TEST_F (MixSafetyTest, AKillAtEveryStepOfTheCommitLeavesTheOldSetOrTheNewOne)
{
    const std::vector<std::string> names { "mic0.wav", "mic1.wav", "mix.wav" };
    // Reads the three outputs and the state in a fixed order, so two whole sets can be compared at
    // once.
    auto setOf = [&] (const juce::File& out, const juce::File& state)
    {
        std::vector<juce::MemoryBlock> set;
        for (const auto& name : names)
            set.push_back (bytesOf (out.getChildFile (name)));
        set.push_back (bytesOf (state));
        return set;
    };
    // The two versions differ in --range 20 alone, which is what makes the new set differ from the
    // old.
    auto withState = [&] (const juce::File& out, const juce::File& state, bool changed)
    {
        auto args = both (out);
        args.insert (args.end(), { "--state", path (state) });
        if (changed)
            args.insert (args.end(), { "--range", "20" });
        return args;
    };

    const auto expected = folder->getChildFile ("new-set");
    // An undisturbed run gives the set to compare with. This needs output that is the same byte
    // for byte on each run, whatever its folder is called.
    ASSERT_EQ (run (withState (expected, folder->getChildFile ("new-set.state"), true)).status, 0);
    const auto newSet = setOf (expected, folder->getChildFile ("new-set.state"));

    // Three outputs and the state are 4 files, so there are 6 steps: 1 puts the journal in place,
    // 2 to 5 rename the files, 6 removes the journal.
    const int files = (int) names.size() + 1, steps = files + 2;
    int killed = 0;
    for (int step = 1; step <= steps; ++step)
    {
        SCOPED_TRACE ("killed before step " + std::to_string (step));
        const auto out = folder->getChildFile ("killed-" + std::to_string (step));
        const auto state = folder->getChildFile ("killed-" + std::to_string (step) + ".state");
        // Leaves the old set, and a state that the killed run then reads. Its --range 20 must win
        // over that state to give the bytes of new-set, which started without one.
        ASSERT_EQ (run (withState (out, state, false)).status, 0);
        const auto oldSet = setOf (out, state);
        // If the two sets were equal, the comparison after the kill would prove nothing.
        ASSERT_NE (oldSet, newSet);

        // The variable is set for this one command. exec puts parlo in the shell's place, so the
        // kill is seen as a signal and gives -1; a shell in between would report an ordinary exit
        // status.
        std::string line = std::string (parloapp::OutputTransaction::killAtStepVariable) + "=" + std::to_string (step) + " exec " + PARLO_BINARY + " mix";
        for (const auto& a : withState (out, state, true))
            line += " '" + a + "'";
        const auto r = runCommand (line);
        killed += r.status == -1 ? 1 : 0;
        // Checked before the next lock, so this is what the kill itself left, not what the
        // recovery put right.
        EXPECT_TRUE (state.existsAsFile()) << "the state file is always there";
        for (const auto& name : names)
            EXPECT_TRUE (out.getChildFile (name).existsAsFile()) << name;

        // What the next run into the folder does first.
        {
            parloapp::OutputTransaction next;
            juce::String error;
            // Taking the lock is what finishes or drops the broken commit. Both folders are named
            // because the tracks lie in out and the state lies in folder.
            ASSERT_TRUE (next.lock ({ out, *folder }, error)) << error;
        }
        // Before step 1 there is no journal, so the old set stays. From step 2 on the journal is
        // in place and the next run goes forward: killed before step 3, one file is renamed and
        // the other three still have to follow.
        EXPECT_EQ (setOf (out, state), step == 1 ? oldSet : newSet);
        EXPECT_EQ (out.getNumberOfChildFiles (juce::File::findFiles, ".*"), 0) << "no temporary or journal stays";
        EXPECT_EQ (folder->getNumberOfChildFiles (juce::File::findFiles, "*.partial"), 0);
    }
    EXPECT_EQ (killed, steps) << "every run was killed where the test said";
}

TEST_F (MixSafetyTest, AnInterruptedRunRemovesItsTemporariesAndTheNextRemovesAKilledOnesLeftovers)
{
    const auto out = folder->getChildFile ("interrupted");
    // Both rounds use the same folder. The second one waits for a temporary to appear, so it
    // relies on the first having left none.
    for (const int signal : { SIGINT, SIGTERM })
    {
        SCOPED_TRACE (signal);
        // The command itself, with the signals' default handling (as a terminal starts it),
        // interrupted once its first file exists under a temporary name.
        const std::vector<std::string> words { PARLO_BINARY, "mix", "--quiet", path (input (0)), path (input (1)), "--out", path (out) };
        std::vector<char*> argv;
        // These pointers lead into words, which must stay unchanged until the command has been
        // started. posix_spawn takes non-const pointers, hence the cast.
        for (const auto& w : words)
            argv.push_back (const_cast<char*> (w.c_str()));
        argv.push_back (nullptr);
        posix_spawnattr_t attributes;
        posix_spawnattr_init (&attributes);
        sigset_t defaults, none;
        sigemptyset (&defaults);
        sigaddset (&defaults, SIGINT);
        sigaddset (&defaults, SIGTERM);
        sigemptyset (&none);
        posix_spawnattr_setsigdefault (&attributes, &defaults);
        posix_spawnattr_setsigmask (&attributes, &none);
        // An ignored or blocked signal is inherited by a new program, so a test started with
        // SIGINT ignored would pass that on. The two sets above take effect just through these
        // flags.
        posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        pid_t pid = 0;
        // Started without a shell, so pid is the command itself and the signal goes straight to
        // it.
        ASSERT_EQ (posix_spawn (&pid, argv[0], nullptr, &attributes, argv.data(), environ), 0);
        posix_spawnattr_destroy (&attributes);
        int status = 0;
        bool ended = false;
        // Looks every 2 ms for a temporary, and otherwise asks without waiting whether the command
        // has ended; ended becomes true just when waitpid returns its pid. Without that second
        // test, a command that stopped early would leave the loop running for ever.
        while (out.getNumberOfChildFiles (juce::File::findFiles, "*.partial") == 0 && ! (ended = ::waitpid (pid, &status, WNOHANG) == pid))
            ::usleep (2000);
        // Has to come before the kill: a command that has ended was already collected in the loop,
        // and its pid may belong to another process by now.
        ASSERT_FALSE (ended) << "the run ended before it could be interrupted";
        ::kill (pid, signal);
        ASSERT_EQ (::waitpid (pid, &status, 0), pid);
        ASSERT_TRUE (WIFEXITED (status));
        // The command catches the signal, tidies up and exits by itself: SIGINT is 2 and gives
        // 130, SIGTERM is 15 and gives 143.
        EXPECT_EQ (WEXITSTATUS (status), 128 + signal);
        EXPECT_EQ (out.getNumberOfChildFiles (juce::File::findFiles, "*.partial"), 0);
        EXPECT_FALSE (out.getChildFile ("mix.wav").exists());
    }

    // A run killed outright leaves its temporaries; they are known by their names.
    const auto left = out.getChildFile (".mix.wav.4000001-7f3a9c.partial");
    ASSERT_TRUE (left.replaceWithText ("half a file"));
    const auto notOurs = out.getChildFile (".notes.partial");
    // Shares the leading dot and the .partial ending with a temporary, but lacks the part between
    // the output's name and the ending, so a cleanup by ending alone would delete it.
    ASSERT_TRUE (notOurs.replaceWithText ("the user's"));
    ASSERT_EQ (run (both (out)).status, 0);
    EXPECT_FALSE (left.exists());
    EXPECT_TRUE (notOurs.exists()) << "only what a parlo run names so";
}

TEST_F (MixSafetyTest, AWriteThatFailsLeavesEveryEarlierOutputAndTheStateAsTheyWere)
{
    // A first run leaves tracks, a mix and a state; a second one cannot write more than 1 MiB
    // per file (as a full disk would stop it).
    const auto out = folder->getChildFile ("previous");
    const auto state = folder->getChildFile ("kept.state");
    auto args = both (out);
    args.insert (args.end(), { "--state", path (state) });
    ASSERT_EQ (run (args).status, 0);
    const auto track = bytesOf (out.getChildFile ("mic0.wav")), stateBytes = bytesOf (state);
    // The later run must hit its limit while writing a track. With a smaller track it could
    // succeed, and the test would show nothing.
    ASSERT_GT (track.getSize(), (size_t) 1048576);

    // The ignored XFSZ carries over exec, so a write past the limit fails with an error instead of
    // killing parlo. The shell decides whether ulimit counts blocks of 512 or 1024 bytes, so 1024
    // blocks are 512 KiB or 1 MiB; the track is larger than both.
    const auto r = runCommand ("trap '' XFSZ; ulimit -f 1024; exec " + std::string (PARLO_BINARY) + " mix --quiet " + quoted (input (0)) + " "
                               + quoted (input (1)) + " --out " + quoted (out) + " --range 20 --state " + quoted (state));
    EXPECT_NE (r.status, 0);
    EXPECT_NE (r.err.find ("File too large"), std::string::npos) << "the real reason, not a guess: " << r.err;
    EXPECT_NE (r.err.find ("nothing was written"), std::string::npos) << r.err;
    EXPECT_EQ (bytesOf (out.getChildFile ("mic0.wav")), track) << "all outputs or none";
    EXPECT_EQ (bytesOf (state), stateBytes) << "the state is not cut short";
    EXPECT_EQ (out.getNumberOfChildFiles (juce::File::findFiles, "*.partial"), 0);

    // A state that cannot be written is known before the work, not after it.
    args = both (folder->getChildFile ("never"));
    // The state's parent folder does not exist, which can be found out without mixing anything.
    args.insert (args.end(), { "--state", path (folder->getChildFile ("no-such-folder/state")) });
    const auto early = run (args);
    EXPECT_NE (early.status, 0);
    expectOneSentence (early.err, "cannot be written");
    EXPECT_FALSE (folder->getChildFile ("never").exists()) << "nothing is made";
}

TEST_F (MixSafetyTest, SettingsFromAnyFileGetTheCommandLinesLimits)
{
    const auto out = folder->getChildFile ("limits");
    const auto state = folder->getChildFile ("odd.state");
    {
        juce::MemoryOutputStream archive;
        archive.writeInt (5);
        // The second number is the turn-down and the fourth the level where speech starts, as the
        // messages below show. -100 and 50 lie outside their ranges.
        for (float f : { 1.0f, -100.0f, -6.0f, 50.0f, 700.0f })
            archive.writeFloat (f);
        archive.writeBool (false);
        archive.writeInt (0);
        state.replaceWithData (archive.getData(), archive.getDataSize());
    }
    auto args = both (out);
    args.insert (args.end(), { "--state", path (state) });
    auto r = run (args);
    ASSERT_EQ (r.status, 0) << r.err;
    // A value outside its range is replaced by the default, not moved to the nearer end: -100
    // gives 10, not 3. The run goes on and succeeds, with a message for each such value.
    EXPECT_NE (r.err.find ("turn down others -100 dB is outside 3 to 24 dB; 10 dB is used instead"), std::string::npos) << r.err;
    EXPECT_NE (r.err.find ("speech starts at 50 dB is outside 4 to 24 dB"), std::string::npos) << r.err;
    EXPECT_NE (r.out.find ("turn down others 10.0 dB"), std::string::npos) << r.out;

    lilt::Settings saved;
    saved.range2 = -100.0f;
    liltdefaults::save (saved);
    // No --state this time, so the settings come from the saved defaults, which must meet the same
    // limits.
    r = run (both (out));
    ASSERT_EQ (r.status, 0) << r.err;
    EXPECT_NE (r.err.find ("The saved defaults"), std::string::npos) << r.err;
    EXPECT_NE (r.out.find ("turn down others 10.0 dB"), std::string::npos) << r.out;
    const auto mix = parlotest::readWav (out.getChildFile ("mix.wav"));
    // 0.01 of full scale is about -40 dBFS, so a mix turned down to almost nothing fails here.
    EXPECT_GT (mix.getMagnitude (0, mix.getNumSamples()), 0.01f) << "not silence";
}

TEST_F (MixSafetyTest, AutoKeepsWhatIsGivenAndTheSavedDefaults)
{
    const auto out = folder->getChildFile ("auto");
    auto args = both (out);
    args.insert (args.end(), { "--auto", "--range", "19" });
    const auto r = run (args);
    ASSERT_EQ (r.status, 0) << r.err;
    // The report of --auto and the settings line must both show the given 19, so the value was not
    // just printed but kept.
    EXPECT_NE (r.out.find ("others turned down 19 dB (as given)"), std::string::npos) << r.out;
    EXPECT_NE (r.out.find ("turn down others 19.0 dB"), std::string::npos) << r.out;
    // SetUp has reset the user's files, so a defaults file found here would have been made by this
    // run.
    EXPECT_FALSE (family::preferenceFile (liltdefaults::options()).exists()) << "the saved defaults stay as they are";
}

TEST_F (MixSafetyTest, DamagedSamplesPlayAsSilenceNeverAsNumbersThatAreNot)
{
    const auto damaged = folder->getChildFile ("damaged.wav");
    // A copy, so the shared conversation stays as it was for the other tests.
    auto buffer = conversation->mics[1];
    // The step is odd, so the index is even and odd by turns: 1000 gets a NaN, 5801 an infinity,
    // 10602 a NaN again.
    for (int i = 1000; i < buffer.getNumSamples(); i += 4801)
        buffer.setSample (0, i, i % 2 == 0 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity());
    // Written with 32 bits because integer samples cannot hold a NaN or an infinity. The mix is
    // asked for float output for the same reason: in an integer file this check would pass
    // whatever the mix had done.
    parlotest::writeWav (damaged, buffer, 48000, 32);
    const auto out = folder->getChildFile ("finite");
    const auto r = run ({ path (input (0)), path (damaged), "--out", path (out), "--format", "float", "--quiet" });
    ASSERT_EQ (r.status, 0) << r.err;
    // Also catches "-inf dBFS", since the text is looked for anywhere in the output.
    EXPECT_EQ (r.out.find ("inf dBFS"), std::string::npos) << r.out;
    for (const auto* name : { "damaged.wav", "mix.wav" })
    {
        const auto written = parlotest::readWav (out.getChildFile (name));
        for (int i = 0; i < written.getNumSamples(); ++i)
            ASSERT_TRUE (std::isfinite (written.getSample (0, i))) << name << " sample " << i;
    }
}

TEST_F (MixSafetyTest, MessagesSayWhatIsTrue)
{
    const auto out = folder->getChildFile ("messages");
    // Its track would be written as mix.wav, the name that the sum of the tracks needs.
    const auto mixInput = folder->getChildFile ("mix.wav");
    input (1).copyFileTo (mixInput);
    const auto dashed = folder->getChildFile ("-dash.wav");
    input (1).copyFileTo (dashed);
    const auto eight = folder->getChildFile ("eight.wav");
    parlotest::writeWav (eight, parlotest::makeBuffer (48000, 8, [] (int c, int64_t i) { return 0.1f * std::sin ((float) (i * (c + 1)) * 0.01f); }), 48000);

    // Writes the session beside the recordings, so its short names such as mic0.wav are found
    // there, and returns its path for the command line.
    auto session = [&] (const juce::String& name, const juce::String& json)
    {
        const auto file = folder->getChildFile (name);
        file.replaceWithText (json);
        return path (file);
    };
    // The three bytes are the UTF-8 byte order mark that some editors put at the start of a text
    // file. The JSON after it is valid, so the run must succeed.
    const auto bom = session ("bom.json", juce::String::fromUTF8 ("\xEF\xBB\xBF") + "{ \"tracks\": [ { \"name\": \"A\", \"regions\": [ { \"file\": \"mic0.wav\" } ] },"
                                                                                  " { \"name\": \"B\", \"regions\": [ { \"file\": \"mic1.wav\" } ] } ] }");
    const auto word = session ("word.json", "{ \"tracks\": [ { \"regions\": [ { \"file\": \"mic0.wav\", \"start\": \"soon\" } ] },"
                                            " { \"regions\": [ { \"file\": \"mic1.wav\" } ] } ] }");
    const auto unnamed = session ("unnamed.json", "{ \"tracks\": [ { \"name\": \"\", \"regions\": [ { \"file\": \"mic0.wav\" } ] },"
                                                  " { \"name\": \"B\", \"regions\": [ { \"file\": \"mic1.wav\" } ] } ] }");
    // 86400 seconds are 24 hours, far more than the recording holds. As a duration this is cut to
    // the file with a message; as a start, in late.json below, it puts the end past 24 hours and
    // is refused.
    const auto longRegion = session ("long.json", "{ \"tracks\": [ { \"name\": \"A\", \"regions\": [ { \"file\": \"mic0.wav\", \"duration\": 86400 } ] },"
                                                  " { \"name\": \"B\", \"regions\": [ { \"file\": \"mic1.wav\" } ] } ] }");
    const auto linkToMic0 = folder->getChildFile ("mic0-link.wav");
    linkToMic0.deleteFile();
    // Called on the target, with the link as the argument.
    EXPECT_TRUE (input (0).createSymbolicLink (linkToMic0, true));
    // The first region plays mic0.wav from 0 to 5 seconds; the second reaches the same file
    // through the link and plays it from second 6 on, at second 6.
    const auto oneTrack = session ("one-track.json", "{ \"tracks\": [ { \"name\": \"A\", \"regions\": [ { \"file\": \"mic0.wav\", \"duration\": 5 },"
                                                     " { \"file\": \"mic0-link.wav\", \"start\": 6, \"offset\": 6 } ] },"
                                                     " { \"name\": \"B\", \"regions\": [ { \"file\": \"mic1.wav\" } ] } ] }");
    const auto late = session ("late.json", "{ \"tracks\": [ { \"name\": \"A\", \"regions\": [ { \"file\": \"mic0.wav\", \"start\": 86400 } ] },"
                                            " { \"name\": \"B\", \"regions\": [ { \"file\": \"mic1.wav\" } ] } ] }");

    struct Case
    {
        std::vector<std::string> args;
        bool fails;
        // For a run that fails, the one sentence it must give; for one that succeeds, a part of
        // its messages, or "" where none is asked for.
        const char* says;
    } cases[] = {
        { { path (input (0)), path (input (1)), "--out", path (out), "--lead", "nosuch" }, true, "There is no track called 'nosuch'" },
        { { path (input (0)), path (mixInput), "--out", path (out) }, true, "would be written to mix.wav, where the sum of all tracks goes" },
        { { "--session", word, "--out", path (out) }, true, "has a start that is not a number" },
        { { "--session", late, "--out", path (out) }, true, "up to 24 hours" },
        { { "--session", bom, "--out", path (out), "--quiet" }, false, "" },
        { { "--session", unnamed, "--out", path (out), "--quiet" }, false, "" },
        // One recording in two regions of one track is an edit, however the file is reached.
        { { "--session", oneTrack, "--out", path (out), "--quiet" }, false, "" },
        { { "--session", longRegion, "--out", path (out), "--quiet" }, false, "it ends with the file" },
        { { path (input (0)), path (eight), "--out", path (out), "--quiet" }, false, "has 8 channels; its track plays the first two" },
        { { path (input (0)), "--out", path (out), "--quiet", "--", path (dashed) }, false, "" },
    };
    // The rows share one output folder, and the checks after the loop read what is left there.
    // A.wav is last written by the long.json row, so a later row with a track called A would
    // change what its length shows.
    for (const auto& c : cases)
    {
        const auto r = run (c.args);
        EXPECT_EQ (r.status != 0, c.fails) << c.says << ": " << r.err;
        if (c.fails)
        {
            expectOneSentence (r.err, c.says);
            continue;
        }
        if (*c.says != 0)
        {
            EXPECT_NE (r.err.find (c.says), std::string::npos) << r.err;
        }
    }
    EXPECT_TRUE (out.getChildFile ("track 1.wav").existsAsFile()) << "a track without a name is called by its number";
    EXPECT_TRUE (out.getChildFile ("-dash.wav").existsAsFile());
    EXPECT_EQ (parlotest::readWav (out.getChildFile ("A.wav")).getNumSamples(), conversation->mics[0].getNumSamples())
        << "a region longer than its file ends with the file";
    linkToMic0.deleteFile();
}
