#pragma once

#include "base/Records.h"

#include <string>

struct LiltDisplay;

/** Where the host's playhead is, as the editor sees it. */
struct LiltPlayhead
{
    bool known = false;    // a playhead position is known
    bool fresh = false;    // the last playhead report is recent
    double seconds = 0.0;  // position on the host timeline
    bool playing = false;  // the transport is playing
};

/** Everything the editor may ask of its processor. Every operation is called on the message
    thread. */
class LiltEditorHost
{
public:
    virtual ~LiltEditorHost() = default;

    virtual LiltDisplay getDisplay() const = 0;
    virtual bool isBoundToHost() const = 0;
    virtual lilt::Settings getSettings() const = 0;
    virtual void setSettings (const lilt::Settings& settings) = 0;
    virtual void seekTo (double seconds) = 0;
    virtual LiltPlayhead playheadNow() const = 0;
    virtual void setFavoured (const std::string& laneId, bool favoured) = 0;
    virtual std::string autoSettings() = 0;
    virtual bool isDarkMode() const = 0;
    virtual void setDarkMode (bool dark) = 0;
    virtual bool isBypassed() const { return false; }
    virtual void setBypassed (bool) {}
};
