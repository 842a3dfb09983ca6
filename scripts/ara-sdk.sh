# Sourced by the build scripts. CMake fetches the ARA SDK (release 2.2.0) from its public
# repository; where a copy sits beside the project (../shared/ara/ARA_SDK-2.2.0, for machines that
# reach no code host), FetchContent's standard override points at it instead.
PARLO_ARA_SDK_OPTION=""
if [ -d "../shared/ara/ARA_SDK-2.2.0/ARA_API" ]; then
    PARLO_ARA_SDK_OPTION="-DFETCHCONTENT_SOURCE_DIR_ARA_SDK=$(cd ../shared/ara/ARA_SDK-2.2.0 && pwd)"
fi
