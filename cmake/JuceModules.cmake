# The JUCE modules, compiled once into one static library that every target links, with JUCE's
# ARA glue (the plug-in is an ARA 2 plug-in).
#
# JUCE's module targets are interface libraries that add their sources to each consumer;
# linking them privately into one static library and re-exporting only their include
# directories and definitions keeps a clean build to a single compile of each module.

add_library(parlo_juce STATIC)

# The ARA library's plug-in side, which JUCE's ARA glue is built on. The plug-in's formats also
# compile it with JUCE's plug-in client; their own copy is linked first and this one is not used.
target_sources(parlo_juce PRIVATE ${CMAKE_CURRENT_LIST_DIR}/AraPlugInLibrary.cpp)

target_link_libraries(parlo_juce
    PRIVATE
        juce::juce_core
        juce::juce_events
        juce::juce_data_structures
        juce::juce_graphics
        juce::juce_gui_basics
        juce::juce_gui_extra
        juce::juce_audio_basics
        juce::juce_audio_formats
        juce::juce_audio_processors
        juce::juce_audio_devices
        juce::juce_audio_utils
        juce::juce_dsp
    PUBLIC
        juce::juce_recommended_config_flags
        PkgConfig::PARLO_CODECS)

target_compile_definitions(parlo_juce
    PUBLIC
        JUCE_USE_CURL=0
        JUCE_WEB_BROWSER=0
        JUCE_LOAD_CURL_SYMBOLS_LAZILY=1
        JUCE_DISPLAY_SPLASH_SCREEN=0
        JUCE_REPORT_APP_USAGE=0
        JUCE_MODAL_LOOPS_PERMITTED=1
        JUCE_USE_FLAC=1
        JUCE_USE_OGGVORBIS=1
        JUCE_USE_MP3AUDIOFORMAT=0
        JUCE_PLUGINHOST_VST3=0
        JUCE_PLUGINHOST_LV2=0
        JucePlugin_Enable_ARA=1
        $<$<BOOL:${PARLO_ARA_VALIDATE}>:ARA_VALIDATE_API_CALLS=1>
        JUCE_SILENCE_XCODE_15_LINKER_WARNING=1
        JUCE_JACK=0
        JUCE_ALSA=1
        JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
        LINUX=1
        $<$<CONFIG:Debug>:DEBUG=1>
        $<$<CONFIG:Debug>:_DEBUG=1>
        $<$<NOT:$<CONFIG:Debug>>:NDEBUG=1>
        $<$<NOT:$<CONFIG:Debug>>:_NDEBUG=1>
        JUCE_MODULE_AVAILABLE_juce_core=1
        JUCE_MODULE_AVAILABLE_juce_events=1
        JUCE_MODULE_AVAILABLE_juce_data_structures=1
        JUCE_MODULE_AVAILABLE_juce_graphics=1
        JUCE_MODULE_AVAILABLE_juce_gui_basics=1
        JUCE_MODULE_AVAILABLE_juce_gui_extra=1
        JUCE_MODULE_AVAILABLE_juce_audio_basics=1
        JUCE_MODULE_AVAILABLE_juce_audio_formats=1
        JUCE_MODULE_AVAILABLE_juce_audio_processors=1
        JUCE_MODULE_AVAILABLE_juce_audio_devices=1
        JUCE_MODULE_AVAILABLE_juce_audio_utils=1
        JUCE_MODULE_AVAILABLE_juce_dsp=1
    INTERFACE
        $<TARGET_PROPERTY:parlo_juce,COMPILE_DEFINITIONS>)

target_include_directories(parlo_juce
    INTERFACE
        $<TARGET_PROPERTY:parlo_juce,INCLUDE_DIRECTORIES>)

# What the ARA factory tells hosts. JUCE's ARA glue reads these in every file that includes it
# (the plug-in's build defines the same values).
target_compile_definitions(parlo_juce PUBLIC
    JucePlugin_Name="Parlo"
    JucePlugin_Manufacturer="Brambling Audio"
    JucePlugin_ManufacturerWebsite="${PARLO_INFORMATION_URL}"
    JucePlugin_VersionString="${PROJECT_VERSION}"
    JucePlugin_ARAFactoryID="${PARLO_ARA_FACTORY_ID}"
    JucePlugin_ARADocumentArchiveID="${PARLO_ARA_DOCUMENT_ARCHIVE_ID}"
    JucePlugin_ARACompatibleArchiveIDs=""
    JucePlugin_ARAContentTypes=0
    JucePlugin_ARATransformationFlags=0)

# The modules are third-party code: no project warnings for them.
target_compile_options(parlo_juce PRIVATE -w)

set_target_properties(parlo_juce PROPERTIES
    POSITION_INDEPENDENT_CODE TRUE
    VISIBILITY_INLINES_HIDDEN TRUE
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden)
