/*
 * Checks how LiltProcessor saves its state to a binary blob and restores it, and what
 * liltstate::readElement accepts as XML. Blobs are saved by a processor or built by hand, then fed
 * to setStateInformation, and the outcome is read through isDarkMode, the state tree or a second
 * save. The preference file is another place a theme can come from, so two tests give it the
 * opposite value to show which source wins.
 */
#include "base/UserFiles.h"
#include "plugin/PluginProcessor.h"
#include "plugin/StateXml.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <optional>

namespace
{
class StateBlobTest : public ::testing::Test
{
protected:
    // Preferences live on disk and outlast a processor, so without this a theme saved by one test
    // could decide how the next one starts.
    void SetUp() override { parlotest::resetUserFiles(); }
};

// Builds a blob by hand in the saved layout: magic number, text length, text and one zero byte,
// with both integers little-endian. A given length replaces only the stored number, not the text,
// so a blob can claim 0, -5 or 1000 bytes while still carrying the real text.
juce::MemoryBlock blobOf (const std::string& text, uint32_t magic = 0x21324356u, std::optional<int> length = {})
{
    juce::MemoryOutputStream out;
    out.writeInt ((int) magic);
    out.writeInt (length.value_or ((int) text.size()));
    out.write (text.data(), text.size());
    out.writeByte (0);
    return out.getMemoryBlock();
}

const std::string header = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
} // namespace

TEST_F (StateBlobTest, AFreshInstanceWritesTheHeaderAndAnEmptyElement)
{
    LiltProcessor p;
    juce::MemoryBlock blob;
    p.getStateInformation (blob);
    const auto text = header + " <LILTSTATE/>";
    // The 9 extra bytes are 4 of magic number, 4 of length and the closing zero, here 51 + 9 = 60.
    // The assertion ends the test before the reads below could run past a shorter blob.
    ASSERT_EQ (blob.getSize(), text.size() + 9);
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (blob.getData()), 0x21324356u) << "VC2!";
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (static_cast<const char*> (blob.getData()) + 4), text.size());
    EXPECT_EQ (std::string (static_cast<const char*> (blob.getData()) + 8, text.size()), text);
    EXPECT_EQ (static_cast<const char*> (blob.getData())[blob.getSize() - 1], 0);
}

TEST_F (StateBlobTest, TheDarkThemeTravelsWithTheBlob)
{
    juce::MemoryBlock blob;
    {
        LiltProcessor p;
        p.setDarkMode (true);
        p.getStateInformation (blob);
    }
    // The 64 characters are 38 of header and 26 of space and element.
    EXPECT_EQ (blob.getSize(), 9u + 64u);
    EXPECT_EQ (std::string (static_cast<const char*> (blob.getData()) + 8, 64), header + " <LILTSTATE darkMode=\"1\"/>");

    {
        // The file is saved as light before the next processor is built, so that one starts light
        // and only the blob can turn it dark.
        auto family = family::openPreferences (ThemeState::options ("Ostrel", "Plugins"));
        family->setValue ("darkMode", false);
        family->saveIfNeeded();
    }
    LiltProcessor restored;
    EXPECT_FALSE (restored.isDarkMode());
    restored.setStateInformation (blob.getData(), (int) blob.getSize());
    EXPECT_TRUE (restored.isDarkMode()) << "whatever the family file says";
}

TEST_F (StateBlobTest, ForeignOrDamagedBlobsChangeNothing)
{
    LiltProcessor p;
    p.setDarkMode (true);
    juce::MemoryBlock before;
    p.getStateInformation (before);

    // Would switch the processor to light if its blob were accepted, so a wrongly accepted case
    // shows up as a changed save.
    const auto light = header + " <LILTSTATE darkMode=\"0\"/>";
    struct Case
    {
        juce::MemoryBlock blob;
        const char* what;
    } cases[] = {
        { blobOf (header + " <OTHERSTATE darkMode=\"0\"/>"), "another tag" },
        { blobOf (light, 0x12345678u), "a wrong magic number" },
        { blobOf (light, 0x21324356u, 0), "a length of 0" },
        { blobOf (light, 0x21324356u, -5), "a negative length" },
        { juce::MemoryBlock (blobOf (light).getData(), 8), "a size of 8" },
        { blobOf ("<<< not xml >>>"), "XML that does not parse" },
        { blobOf ("<LILTSTATE darkMode=\"\xff\xfe\"/>"), "text that is not UTF-8" },
    };
    for (const auto& c : cases)
    {
        p.setStateInformation (c.blob.getData(), (int) c.blob.getSize());
        juce::MemoryBlock after;
        p.getStateInformation (after);
        EXPECT_EQ (after, before) << c.what;
    }
    p.setStateInformation (nullptr, 100);
    EXPECT_TRUE (p.isDarkMode());
}

TEST_F (StateBlobTest, TagsAreMatchedWithoutCaseAndOtherAttributesAreKept)
{
    LiltProcessor p;
    const auto blob = blobOf ("<liltstate darkMode=\"1\" future=\"a &amp; b\"/>", 0x21324356u, 1000); // the length is clipped to the data
    p.setStateInformation (blob.getData(), (int) blob.getSize());
    EXPECT_TRUE (p.isDarkMode());

    juce::MemoryBlock saved;
    p.getStateInformation (saved);
    LiltProcessor other;
    other.setStateInformation (saved.getData(), (int) saved.getSize());
    EXPECT_EQ (other.getStateTree().getProperty ("future").toString(), "a & b");
    juce::MemoryBlock again;
    other.getStateInformation (again);
    // Equal bytes show that the unknown attribute is unescaped on loading and escaped again on
    // saving without drifting.
    EXPECT_EQ (again, saved);
}

TEST_F (StateBlobTest, ABlobWithoutTheThemeFallsBackToTheInstancesOwnChoice)
{
    LiltProcessor p;
    p.setDarkMode (true);
    const auto blob = blobOf (header + " <LILTSTATE/>");
    p.setStateInformation (blob.getData(), (int) blob.getSize());
    // Loading replaces the tree instead of merging into it, so the darkMode set earlier is gone
    // and isDarkMode has to answer from elsewhere.
    EXPECT_FALSE (p.getStateTree().hasProperty ("darkMode"));
    EXPECT_TRUE (p.isDarkMode()) << "from the instance's cached flag";

    p.setDarkMode (false);
    {
        auto family = family::openPreferences (ThemeState::options ("Ostrel", "Plugins"));
        family->setValue ("darkMode", true);
        family->saveIfNeeded();
    }
    p.setStateInformation (blob.getData(), (int) blob.getSize());
    EXPECT_FALSE (p.isDarkMode()) << "whatever the family file says";
}

TEST_F (StateBlobTest, TheElementReaderAcceptsOneWellFormedElementOnly)
{
    struct Case
    {
        const char* text;
        bool accepted;
        const char* firstValue;
    } cases[] = {
        { "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <LILTSTATE/>", true, nullptr },
        { "<LILTSTATE a=\"1\" b='2'/>", true, "1" },
        { "  <LILTSTATE a=\"x &amp; &#65;&#x42; &lt;&gt;&quot;&apos;\"></LILTSTATE>  ", true, "x & AB <>\"'" },
        { "<LILTSTATE a=\"1\"><child x=\"y\"/>text</LILTSTATE>", true, "1" },
        { "<LILTSTATE a=1/>", false, nullptr },
        { "<LILTSTATE a=\"1\"b=\"2\"/>", false, nullptr },
        { "<LILTSTATE a=\"&bogus;\"/>", false, nullptr },
        { "<LILTSTATE a=\"&#0;\"/>", false, nullptr },
        { "<LILTSTATE a=\"<\"/>", false, nullptr },
        { "<LILTSTATE a=\"1\"", false, nullptr },
        { "<LILTSTATE a=\"1\" a=\"2\"/>", false, nullptr },
        { "<LILTSTATE></OTHER>", false, nullptr },
        { "<LILTSTATE/> trailing", false, nullptr },
        { "<?xml", false, nullptr },
        { "", false, nullptr },
        { "<?" "?><L><?" "?>I", false, nullptr }, // a processing instruction inside an element
    };
    for (const auto& c : cases)
    {
        const auto element = liltstate::readElement (juce::String::fromUTF8 (c.text));
        EXPECT_EQ (element.has_value(), c.accepted) << c.text;
        if (element && c.firstValue != nullptr)
        {
            ASSERT_FALSE (element->attributes.empty());
            EXPECT_EQ (element->attributes[0].second, juce::String::fromUTF8 (c.firstValue)) << c.text;
        }
    }
}
