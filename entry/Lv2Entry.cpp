// The LV2 entry point. JUCE's LV2 wrapper refuses hosts that do not advertise a bounded block
// length or do not pass the maximum block length as an option, although several Debian hosts
// (ffmpeg's lv2 filter, lv2file) run plug-ins correctly without saying so. This entry point
// hands JUCE's wrapper what such a host leaves out (a generous maximum block length) and keeps
// everything else the host gives.

#undef lv2_descriptor

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

extern "C" const LV2_Descriptor* juceLv2Descriptor (uint32_t index);

namespace
{
constexpr int32_t assumedMaximumBlock = 65536;

struct CompletedFeatures
{
    std::vector<const LV2_Feature*> features;
    std::vector<LV2_Options_Option> options;
    LV2_Feature boundedFeature { LV2_BUF_SIZE__boundedBlockLength, nullptr };
    LV2_Feature optionsFeature { LV2_OPTIONS__options, nullptr };
    int32_t maximumBlock = assumedMaximumBlock;
};

const LV2_Feature* findFeature (const LV2_Feature* const* features, const char* uri)
{
    for (auto f = features; f != nullptr && *f != nullptr; ++f)
        if (std::strcmp ((*f)->URI, uri) == 0)
            return *f;
    return nullptr;
}

LV2_Handle instantiate (const LV2_Descriptor*, double rate, const char* bundle, const LV2_Feature* const* hostFeatures)
{
    const auto* juce = juceLv2Descriptor (0);
    const auto* mapFeature = findFeature (hostFeatures, LV2_URID__map);
    if (juce == nullptr || mapFeature == nullptr)
        return nullptr;
    const auto* map = static_cast<const LV2_URID_Map*> (mapFeature->data);

    // Kept for the life of the process: instances are few and the wrapper may look again.
    static std::mutex lock;
    static std::deque<CompletedFeatures> kept;
    const std::lock_guard<std::mutex> guard (lock);
    auto& c = kept.emplace_back();

    const auto maxBlockUrid = map->map (map->handle, LV2_BUF_SIZE__maxBlockLength);
    const auto* hostOptions = findFeature (hostFeatures, LV2_OPTIONS__options);
    bool hasMaximum = false;
    if (hostOptions != nullptr && hostOptions->data != nullptr)
    {
        for (auto* o = static_cast<const LV2_Options_Option*> (hostOptions->data); o->key != 0; ++o)
        {
            hasMaximum = hasMaximum || o->key == maxBlockUrid;
            c.options.push_back (*o);
        }
    }
    if (! hasMaximum)
        c.options.push_back ({ LV2_OPTIONS_INSTANCE, 0, maxBlockUrid, sizeof (int32_t),
                               map->map (map->handle, LV2_ATOM__Int), &c.maximumBlock });
    c.options.push_back ({ LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr });
    c.optionsFeature.data = c.options.data();

    for (auto f = hostFeatures; *f != nullptr; ++f)
        if (std::strcmp ((*f)->URI, LV2_OPTIONS__options) != 0)
            c.features.push_back (*f);
    c.features.push_back (&c.optionsFeature);
    if (findFeature (hostFeatures, LV2_BUF_SIZE__boundedBlockLength) == nullptr)
        c.features.push_back (&c.boundedFeature);
    c.features.push_back (nullptr);

    return juce->instantiate (juce, rate, bundle, c.features.data());
}
} // namespace

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor (uint32_t index)
{
    const auto* juce = juceLv2Descriptor (index);
    if (juce == nullptr)
        return nullptr;

    static const LV2_Descriptor descriptor = [juce]
    {
        auto d = *juce;
        d.instantiate = instantiate;
        return d;
    }();
    return &descriptor;
}
