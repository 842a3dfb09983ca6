-- Mixes mono WAV files through an LV2 plug-in in a headless Ardour 7 session, one track for each
-- file and one plug-in instance on each track, and writes every track's output to its own WAV.
--
--   ardour7-lua ardour-mix.lua SESSION_DIR OUT_DIR PLUGIN_URI [LABEL=VALUE ...] MIC.wav ...
--
-- PLUGIN_URI "none" leaves the tracks without a plug-in. LABEL=VALUE sets a plug-in control by
-- the label Ardour shows for it (for urn:ardour:a-eq: "Master Gain=-6"; for Parlo "Look-ahead=30",
-- "Group=2" for group C, "Lead=1"). SESSION_DIR must not
-- exist; the session stays there afterwards. OUT_DIR gets one 32-bit float WAV per input file,
-- with the input's name, the length of the longest input and the session's rate.
--
-- Ardour's Lua has no import and no stem export, so the script
--   1. creates the session with one mono track per file and a master bus with one channel per
--      track (each track feeds its own master channel, the master panner is bypassed),
--   2. writes the sources and regions into the saved session file itself,
--   3. loads the session again, inserts the plug-ins and exports the master bus once, in one pass
--      in which every instance runs, to an N-channel file that it then splits per track.
-- Soloing each track in turn and exporting N times works too, but the session then crashes or
-- exports silence now and then (a race in ardour7-lua), and every instance runs N passes.
--
-- The export format and preset go into Ardour's user configuration folder: point HOME and
-- XDG_CONFIG_HOME at a temporary folder when running this.
--
-- Ardour 7's headless session exports only at the rates its export formats know, and plays
-- silence at the lower ones: files at any rate but those in PLAYABLE_RATES are refused before a
-- session is made (resample them first). Once the outputs are written and checked the script
-- prints "export complete", before the session is torn down: ardour7-lua aborts now and then in
-- its teardown (a double free, with or without a plug-in), and a crash after that line is the
-- host's, not the mix's.

local PLAYABLE_RATES = { 44100, 48000, 88200, 96000 }
local FORMAT_ID = "3f6f3c8e-6a0f-4d5e-9a51-7c2b1f0e4d10"
local PRESET_ID = "8d2e6b3a-0c4f-4b1e-a7d9-52f1c3e8b6a4"

local function fail(message)
  error(message, 0)
end

local function basename(path)
  return path:match("([^/]+)/*$")
end

local function read_file(path)
  local f = assert(io.open(path, "rb"))
  local data = f:read("a")
  f:close()
  return data
end

local function write_file(path, data)
  local f = assert(io.open(path, "wb"))
  assert(f:write(data))
  f:close()
end

local function shell_quote(text)
  return "'" .. text:gsub("'", "'\\''") .. "'"
end

local function xml_escape(text)
  return (text:gsub("&", "&amp;"):gsub("<", "&lt;"):gsub(">", "&gt;"):gsub('"', "&quot;"))
end

-- The RIFF chunks of a WAV file: format tag, channels, rate, bits, and where the data is.
local function wav_layout(data, path, file_size)
  if #data < 12 or data:sub(1, 4) ~= "RIFF" or data:sub(9, 12) ~= "WAVE" then
    fail(path .. ": not a RIFF WAVE file")
  end
  local info, pos = {}, 13
  while pos + 8 <= #data + 1 do
    local id, size = data:sub(pos, pos + 3), string.unpack("<I4", data, pos + 4)
    if id == "fmt " then
      info.tag, info.channels, info.rate = string.unpack("<I2I2I4", data, pos + 8)
      info.bits = string.unpack("<I2", data, pos + 22)
      if info.tag == 0xFFFE then
        info.tag = string.unpack("<I2", data, pos + 32)
      end
    elseif id == "data" then
      info.offset, info.bytes = pos + 8, math.min(size, file_size - pos - 7)
      break
    end
    pos = pos + 8 + size + size % 2
  end
  if not info.rate or not info.offset then
    fail(path .. ": no fmt or data chunk")
  end
  info.frame_bytes = info.channels * info.bits // 8
  info.frames = info.bytes // info.frame_bytes
  return info
end

local function wav_info(path)
  local f = io.open(path, "rb")
  if not f then
    fail(path .. ": cannot open")
  end
  local data = f:read("a") or ""
  f:close()
  local info = wav_layout(data, path, #data)
  -- Any byte that is not zero is a sample that is not silence.
  local sound = data:find("[^\0]", info.offset)
  info.audible = sound ~= nil and sound < info.offset + info.bytes
  return info
end

local function float_wav(channels, rate, samples)
  local bytes = #samples
  return "RIFF" .. string.pack("<I4", 36 + bytes) .. "WAVE"
    .. "fmt " .. string.pack("<I4I2I2I4I4I2I2", 16, 3, channels, rate, rate * channels * 4, channels * 4, 32)
    .. "data" .. string.pack("<I4", bytes) .. samples
end

-- Splits an N-channel float WAV into one mono float WAV per channel and returns each one's peak.
-- Fails unless the export holds every frame at the session's rate, and every sample is audio: a
-- number, at most 24 dB over full scale. The master bus keeps at least two channels, so a single
-- track's export has one more than it needs.
local function split_channels(path, outputs, rate, frames)
  local data = read_file(path)
  local info = wav_layout(data, path, #data)
  if info.tag ~= 3 or info.bits ~= 32 or info.channels < #outputs then
    fail(string.format("%s: expected %d channels of 32-bit float, found %d channels, format %d, %d bits",
      path, #outputs, info.channels, info.tag, info.bits))
  end
  if info.rate ~= rate or info.frames < frames then
    fail(string.format("%s: %d frames at %d Hz, expected %d at %d Hz", path, info.frames, info.rate, frames, rate))
  end
  local peaks = {}
  for c, out in ipairs(outputs) do
    local parts, n, peak, damaged, first_damaged = {}, 0, 0, 0, nil
    local first = info.offset + (c - 1) * 4
    for i = 0, info.frames - 1 do
      local at = first + i * info.frame_bytes
      n = n + 1
      parts[n] = data:sub(at, at + 3)
      local v = string.unpack("<f", data, at)
      if not (math.abs(v) <= 16) then -- NaN fails every comparison
        damaged = damaged + 1
        first_damaged = first_damaged or { frame = i, value = v }
      else
        peak = math.max(peak, math.abs(v))
      end
    end
    if damaged > 0 then
      fail(string.format("the export's channel %d holds %d samples that are not audio, the first at frame %d (%g)",
        c, damaged, first_damaged.frame, first_damaged.value))
    end
    write_file(out, float_wav(1, info.rate, table.concat(parts)))
    peaks[c] = peak
  end
  return peaks
end

local function install_export_preset()
  local folder = ARDOUR.user_config_directory(-1) .. "/export"
  os.execute("mkdir -p " .. shell_quote(folder))
  write_file(folder .. "/parlo-test.format", [[<?xml version="1.0" encoding="UTF-8"?>
<ExportFormatSpecification name="Float WAV at session rate" id="]] .. FORMAT_ID .. [[" with-cue="false" with-toc="false" with-mp4chaps="false" command="" analyse="false" soundcloud-upload="false">
  <Encoding id="F_WAV" type="T_Sndfile" extension="wav" name="WAV" has-sample-format="true" channel-limit="256"/>
  <SampleRate rate="1"/>
  <SRCQuality quality="SRC_SincBest"/>
  <EncodingOptions>
    <Option name="sample-format" value="SF_Float"/>
    <Option name="dithering" value="D_None"/>
    <Option name="tag-metadata" value="false"/>
    <Option name="tag-support" value="false"/>
    <Option name="broadcast-info" value="false"/>
  </EncodingOptions>
  <Processing>
    <Normalize enabled="false" loudness="false" dbfs="0" lufs="-23" dbtp="-1"/>
    <Silence>
      <Start><Trim enabled="false"/><Add enabled="false"><Duration format="Timecode" hours="0" minutes="0" seconds="0" frames="0"/></Add></Start>
      <End><Trim enabled="false"/><Add enabled="false"><Duration format="Timecode" hours="0" minutes="0" seconds="0" frames="0"/></Add></End>
    </Silence>
  </Processing>
</ExportFormatSpecification>
]])
  write_file(folder .. "/parlo-test.preset", [[<?xml version="1.0" encoding="UTF-8"?>
<ExportPreset id="]] .. PRESET_ID .. [[" name="Float WAV at session rate">
  <ExportFormat id="]] .. FORMAT_ID .. [["/>
  <ExportFilename>
    <Folder relative="1" path="export"/>
    <Field name="label" enabled="0"/>
    <Field name="session" enabled="0"/>
    <Field name="snapshot" enabled="0"/>
    <Field name="timespan" enabled="1"/>
    <Field name="revision" enabled="0"/>
    <Field name="time" enabled="0" value="T_None"/>
    <Field name="date" enabled="0" value="D_None"/>
  </ExportFilename>
</ExportPreset>
]])
end

-- Step 1: the session, its tracks and the routing. Every reference to a session object is
-- dropped before the session closes: ardour7-lua deletes the session at once, and a route that
-- Lua still holds would be destroyed after it (a hang or a crash).
local function build_session(session_dir, name, mics)
  -- Ardour connects new tracks in a thread of its own; with that off, the wiring below is all.
  ARDOUR.config():set_output_auto_connect(ARDOUR.AutoConnectOption.ManualConnect)
  ARDOUR.config():set_input_auto_connect(ARDOUR.AutoConnectOption.ManualConnect)

  local s = create_session(session_dir, name, mics[1].rate)
  if not s then
    fail("cannot create the session in " .. session_dir)
  end
  local master = s:master_out()
  while master:input():n_ports():n_audio() < #mics do
    master:input():add_port("", nil, ARDOUR.DataType("audio"))
  end
  while master:output():n_ports():n_audio() < #mics do
    master:output():add_port("", nil, ARDOUR.DataType("audio"))
  end
  master:panner_shell():set_bypassed(true)

  for _, m in ipairs(mics) do
    local list = s:new_audio_track(1, 1, nil, 1, m.name, ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, false)
    if list:size() ~= 1 then
      fail("cannot add track " .. m.name)
    end
    m.track = list:front():name()
    m.length = Temporal.timepos_t(m.frames):str()
  end
  for i, m in ipairs(mics) do
    local out = s:route_by_name(m.track):output()
    local master_in = master:input():audio(i - 1)
    out:disconnect_all(nil)
    if out:audio(0):connect(master_in:name()) ~= 0 then
      fail("cannot connect track " .. m.track .. " to master input " .. i)
    end
  end
  -- Each master input must hear exactly one track.
  for i, m in ipairs(mics) do
    local master_in = master:input():audio(i - 1)
    for j, other in ipairs(mics) do
      if master_in:connected_to(s:route_by_name(other.track):output():audio(0):name()) ~= (i == j) then
        fail("master input " .. i .. " is wired wrongly")
      end
    end
  end
  s:save_state("", false, false, false, false, false)
  master, s = nil, nil
end

-- Step 2: the files become sources, each with a whole-file region and a region at 0 on its
-- track's playlist, without fades (Ardour's default 64-sample fades would change both ends).
local function add_regions(session_dir, name, mics)
  local statefile = session_dir .. "/" .. name .. ".ardour"
  local xml = read_file(statefile)
  local counter = tonumber(xml:match('id%-counter="(%d+)"'))
  if not counter then
    fail(statefile .. ": no id-counter")
  end
  xml = xml:gsub('id%-counter="%d+"', 'id-counter="' .. (counter + 10 * #mics + 10) .. '"', 1)

  local audiofiles = session_dir .. "/interchange/" .. name .. "/audiofiles"
  os.execute("mkdir -p " .. shell_quote(audiofiles))

  local function region(m, id, region_name, whole_file)
    return '<Region name="' .. xml_escape(region_name) .. '" muted="0" opaque="1" locked="0" video-locked="0"'
      .. ' automatic="' .. whole_file .. '" whole-file="' .. whole_file .. '" import="0" external="0"'
      .. ' sync-marked="0" left-of-split="0" right-of-split="0" hidden="0" position-locked="0" valid-transients="0"'
      .. ' start="a0" length="' .. m.length .. '@a0" sync-position="a0" ancestral-start="a0" ancestral-length="a0@a0"'
      .. ' stretch="1" shift="1" layering-index="0" tags="" contents="0" envelope-active="0" default-fade-in="0"'
      .. ' default-fade-out="0" fade-in-active="0" fade-out-active="0" scale-amplitude="1" id="' .. id .. '"'
      .. ' type="audio" first-edit="nothing" source-0="' .. m.source_id .. '" master-source-0="' .. m.source_id .. '" channels="1"/>'
  end

  local sources, regions = {}, {}
  for i, m in ipairs(mics) do
    m.source_id = counter + 10 * i
    write_file(audiofiles .. "/" .. m.file, read_file(m.path))
    sources[i] = '    <Source name="' .. xml_escape(m.file) .. '" type="audio" flags="" id="' .. m.source_id
      .. '" natural-position="a0" channel="0" origin="" gain="1"/>\n'
    regions[i] = "    " .. region(m, counter + 10 * i + 1, m.name, 1) .. "\n"
    local tag = '(<Playlist id="%d+" name="' .. xml_escape(m.track):gsub("%p", "%%%0") .. '" [^>]-)/>'
    local found
    xml, found = xml:gsub(tag, function(open)
      return open .. ">\n      " .. region(m, counter + 10 * i + 2, m.name .. ".1", 0) .. "\n    </Playlist>"
    end, 1)
    if found ~= 1 then
      fail(statefile .. ": no empty playlist for track " .. m.track)
    end
  end
  local s_found, r_found
  xml, s_found = xml:gsub("<Sources/>", function() return "<Sources>\n" .. table.concat(sources) .. "  </Sources>" end, 1)
  xml, r_found = xml:gsub("<Regions/>", function() return "<Regions>\n" .. table.concat(regions) .. "  </Regions>" end, 1)
  if s_found ~= 1 or r_found ~= 1 then
    fail(statefile .. ": no empty Sources or Regions")
  end
  write_file(statefile, xml)
end

-- A plug-in's controls are its control ports and, for plug-ins that describe their parameters as
-- patch properties (JUCE's LV2 build does), its property controls. Ardour sends a property's value
-- to the plug-in when it is set and shows 0 until then, whatever the plug-in uses.
local PROPERTY_AUTOMATION = ARDOUR.AutomationType.PluginAutomation + 1

local function set_plugin_controls(proc, params)
  local plugin = proc:to_insert():plugin(0)
  local automatable = proc:to_automatable()
  for _, kv in ipairs(params) do
    local found = false
    for n = 0, plugin:parameter_count() - 1 do
      local port, ok = plugin:nth_parameter(n, true)
      if ok and plugin:parameter_is_input(port) and plugin:parameter_label(port) == kv.label then
        if not ARDOUR.LuaAPI.set_processor_param(proc, n, kv.value) then
          fail("cannot set " .. kv.label)
        end
        found = true
      end
    end
    for p in automatable:all_automatable_params():iter() do
      if p:type() == PROPERTY_AUTOMATION then
        local control = automatable:automation_control(p, false)
        if not control:isnil() and control:desc().label == kv.label then
          local d = control:desc()
          if kv.value < d.lower or kv.value > d.upper then
            fail(string.format("%s=%g is outside %g to %g", kv.label, kv.value, d.lower, d.upper))
          end
          control:set_value(kv.value, PBD.GroupControlDisposition.NoGroup)
          found = true
        end
      end
    end
    if not found then
      fail(plugin:name() .. " has no input control labelled '" .. kv.label .. "'")
    end
  end
end

-- Step 3: plug-ins, one export of the master bus, and the split.
local function mix(session_dir, name, out_dir, uri, params, mics)
  local s = load_session(session_dir, name)
  if not s then
    fail("cannot load the session in " .. session_dir)
  end

  local frames, procs = 0, {}
  for i, m in ipairs(mics) do
    local route = s:route_by_name(m.track)
    if route:isnil() then
      fail("no track " .. m.track)
    end
    local regions = route:to_track():playlist():region_list()
    if regions:size() ~= 1 then
      fail("track " .. m.track .. " has " .. regions:size() .. " regions")
    end
    for r in regions:iter() do
      local ar = r:to_audioregion()
      if ar:fade_in_active() or ar:fade_out_active() or r:length():samples() ~= m.frames then
        fail("region on " .. m.track .. " has fades or the wrong length")
      end
    end
    frames = math.max(frames, m.frames)

    if uri ~= "none" then
      local proc = ARDOUR.LuaAPI.new_plugin(s, uri, ARDOUR.PluginType.LV2, "")
      if proc:isnil() then
        fail("no LV2 plug-in " .. uri .. " (is its bundle on LV2_PATH?)")
      end
      if not route:add_processor_by_index(proc, 0, nil, true) then
        fail("cannot insert " .. uri .. " on " .. m.track)
      end
      set_plugin_controls(proc, params)
      procs[i] = proc
    end
  end
  -- A property reaches the plug-in in its next cycle, and a plug-in may report a new latency
  -- after it: the engine runs a moment before the latencies are shown and the export starts.
  if #params > 0 then
    ARDOUR.LuaAPI.usleep(500000)
  end
  for i, proc in pairs(procs) do
    print(string.format("track %d '%s': %s, %d in, %d out, latency %d",
      i, mics[i].track, proc:display_name(), proc:input_streams():n_audio(), proc:output_streams():n_audio(),
      proc:signal_latency()))
  end
  procs = nil
  -- Saving asks each instance for its state (LV2 state:interface), as a user's save would.
  s:save_state("", false, false, false, false, false)

  local export = s:simple_export()
  if not export:set_preset(PRESET_ID) then
    fail("export preset not found")
  end
  export:set_folder(session_dir .. "/export")
  export:set_name("master")
  export:set_range(0, frames)
  if not export:run_export() then
    fail("export failed")
  end

  -- The work is finished and checked while the session still stands: what follows is teardown.
  local outputs = {}
  for i, m in ipairs(mics) do
    outputs[i] = out_dir .. "/" .. m.name .. ".wav"
  end
  os.execute("mkdir -p " .. shell_quote(out_dir))
  local peaks = split_channels(session_dir .. "/export/master.wav", outputs, mics[1].rate, frames)
  local heard, silent = false, true
  for i, m in ipairs(mics) do
    heard = heard or m.audible
    silent = silent and peaks[i] == 0
  end
  if heard and silent then
    fail("the export is silent, though the tracks are not")
  end
  print(string.format("export complete: %d tracks, %d frames at %d Hz", #mics, frames, mics[1].rate))
  io.stdout:flush()
  export, s = nil, nil
  collectgarbage()
end

-- At start-up Ardour reads its 454 MIDNAM files in a thread of its own for several seconds.
-- Sessions built and exported while it runs crash now and then in malloc (heap corruption seen in
-- the export's destructors and in regcomp); waiting for it to end avoids that.
local function wait_for_midnam_loader(seconds)
  local pid = io.open("/proc/self/stat"):read("l"):match("^(%d+)")
  local waited = 0
  while waited < seconds do
    local p = io.popen("cat /proc/" .. pid .. "/task/*/comm 2>/dev/null")
    local names = p:read("a")
    p:close()
    if not names:find("MIDNAMLoader", 1, true) then
      return
    end
    sleep(0.1)
    waited = waited + 0.1
  end
  fail("Ardour's MIDNAM loader still runs after " .. seconds .. " s")
end

local function main()
  local session_dir, out_dir, uri = arg[1], arg[2], arg[3]
  if not uri then
    fail("usage: ardour7-lua ardour-mix.lua SESSION_DIR OUT_DIR PLUGIN_URI [LABEL=VALUE ...] MIC.wav ...")
  end
  session_dir = session_dir:gsub("/+$", "")
  local params, mics, names = {}, {}, {}
  for i = 4, #arg do
    local label, value = arg[i]:match("^(.-)=(.*)$")
    if label then
      params[#params + 1] = { label = label, value = tonumber(value) or fail("not a number: " .. arg[i]) }
    else
      local info = wav_info(arg[i])
      local m = { path = arg[i], file = basename(arg[i]), frames = info.frames, rate = info.rate, audible = info.audible }
      m.name = m.file:gsub("%.[^.]*$", "")
      if info.channels ~= 1 then
        fail(m.path .. ": " .. info.channels .. " channels, expected one")
      end
      if #mics > 0 and info.rate ~= mics[1].rate then
        fail(m.path .. ": " .. info.rate .. " Hz, but " .. mics[1].path .. " is " .. mics[1].rate .. " Hz")
      end
      if names[m.name] then
        fail("two inputs named " .. m.name)
      end
      names[m.name] = true
      mics[#mics + 1] = m
    end
  end
  if #mics == 0 then
    fail("no input files")
  end
  local playable = false
  for _, rate in ipairs(PLAYABLE_RATES) do
    playable = playable or rate == mics[1].rate
  end
  if not playable then
    fail(string.format("%s is at %d Hz, which Ardour's headless session cannot play and export (it can at %s Hz): resample the files first",
      mics[1].path, mics[1].rate, table.concat(PLAYABLE_RATES, ", ")))
  end

  -- Ardour names the interchange folder after the session folder.
  local name = basename(session_dir)
  install_export_preset()
  wait_for_midnam_loader(60)
  build_session(session_dir, name, mics)
  collectgarbage()
  close_session()
  add_regions(session_dir, name, mics)
  mix(session_dir, name, out_dir, uri, params, mics)
  collectgarbage()
  close_session()
end

main()
