#pragma once
// Uploads of clips, thumbnails, GIFs and stills straight to the storage target the service named
// (request_clip_upload / request_gif_upload). The target carries everything the upload needs;
// neither the session nor the service is involved.
//
// An UploadTarget is the service's JSON object; each member is read as a string (another type
// counts as absent):
//   provider     "r2" (exactly) selects a presigned PUT; anything else the blob store
//   uploadUrl    presigned: where the file is PUT
//   url          presigned: the public address returned on success; blob store: where it is PUT
//   token        blob store: the upload's bearer token
//   contentType  the file's media type ("application/octet-stream")
//   apiVersion   blob store: x-api-version ("12")
//   storeId      blob store: x-vercel-blob-store-id ("")
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/error.hpp"
#include "common/json.hpp"

namespace brenx {

// The total time limit of an upload of `bytes`: 60 s (config().upload_min_timeout_ms) plus 1 s for
// each whole 200,000 bytes, the added part at most 840 s.
std::int64_t upload_timeout_ms(std::uint64_t bytes);

// PUTs `data` to the target and returns the public address of the stored file, or an error whose
// message is a sentence for the user. A connection that fails, or breaks off while the request
// goes out, is tried once more at once; a time-out is not. No message carries an address's query
// (where a presigned address keeps its signature). Blocks the calling thread.
Result<std::string> upload_to_target(const Json& target, std::string data);

// The same for a file of `size` bytes, streamed from disk as it goes out, so a large clip never
// has to fit in memory. The file must keep that size while it is sent.
Result<std::string> upload_file_to_target(const Json& target, const std::filesystem::path& file,
                                          std::uint64_t size);

}  // namespace brenx
