/*
 * Takes the metadata from a fresh media probe, made per call.
 */
#include "welmo/media/processing/MetaData.h"

#include "welmo/media/processing/MediaProbe.h"

namespace welmo {

MetaData readMetaData(const std::filesystem::path& inputFile) { return probeMedia(inputFile).metaData(); }

}  // namespace welmo
