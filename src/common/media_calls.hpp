#pragma once
// The media libraries' functions, for code that holds the libraries (common/media_libs.hpp).
// Each name below stands, inside namespace brenx, for the library function of the same name: an
// unqualified call there finds it before the library's own declaration and reaches the function
// in the libraries the loader opened. The program does not link the libraries, so a call that
// would go around this table does not link: a function used for the first time is added here.
#include <atomic>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "common/media_libs.hpp"

namespace brenx {

namespace media_detail {

template <class F>
class Call;

template <class R, class... A>
class Call<R (*)(A...)> {
 public:
  constexpr explicit Call(const char* name) : slot_{name} {}
  R operator()(A... a) const {
    void* fn = slot_.fn.load(std::memory_order_acquire);
    if (!fn) fn = resolve(slot_);
    return reinterpret_cast<R (*)(A...)>(fn)(a...);
  }

 private:
  mutable Slot slot_;
};

}  // namespace media_detail

// A few carry the libraries' "use the result" mark, which a function pointer's type cannot hold.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
#define BRENX_MEDIA_CALL(name) inline constinit media_detail::Call<decltype(&::name)> name{#name};
BRENX_MEDIA_CALL(av_buffer_ref)
BRENX_MEDIA_CALL(av_buffer_unref)
BRENX_MEDIA_CALL(av_buffersink_get_frame)
BRENX_MEDIA_CALL(av_buffersrc_add_frame_flags)
BRENX_MEDIA_CALL(av_buffersrc_close)
BRENX_MEDIA_CALL(av_dict_free)
BRENX_MEDIA_CALL(av_dict_set)
BRENX_MEDIA_CALL(av_find_best_stream)
BRENX_MEDIA_CALL(av_frame_alloc)
BRENX_MEDIA_CALL(av_frame_copy_props)
BRENX_MEDIA_CALL(av_frame_free)
BRENX_MEDIA_CALL(av_frame_get_buffer)
BRENX_MEDIA_CALL(av_frame_make_writable)
BRENX_MEDIA_CALL(av_frame_move_ref)
BRENX_MEDIA_CALL(av_frame_ref)
BRENX_MEDIA_CALL(av_frame_unref)
BRENX_MEDIA_CALL(av_get_pix_fmt_name)
BRENX_MEDIA_CALL(av_hwdevice_ctx_create)
BRENX_MEDIA_CALL(av_hwframe_ctx_alloc)
BRENX_MEDIA_CALL(av_hwframe_ctx_init)
BRENX_MEDIA_CALL(av_hwframe_get_buffer)
BRENX_MEDIA_CALL(av_hwframe_transfer_data)
BRENX_MEDIA_CALL(av_interleaved_write_frame)
BRENX_MEDIA_CALL(av_log_set_level)
BRENX_MEDIA_CALL(av_opt_set)
BRENX_MEDIA_CALL(av_packet_alloc)
BRENX_MEDIA_CALL(av_packet_free)
BRENX_MEDIA_CALL(av_packet_rescale_ts)
BRENX_MEDIA_CALL(av_packet_unref)
BRENX_MEDIA_CALL(av_read_frame)
BRENX_MEDIA_CALL(av_rescale_q)
BRENX_MEDIA_CALL(av_rescale_q_rnd)
BRENX_MEDIA_CALL(av_strdup)
BRENX_MEDIA_CALL(av_strerror)
BRENX_MEDIA_CALL(av_write_trailer)
BRENX_MEDIA_CALL(avcodec_alloc_context3)
BRENX_MEDIA_CALL(avcodec_find_decoder)
BRENX_MEDIA_CALL(avcodec_find_encoder_by_name)
BRENX_MEDIA_CALL(avcodec_free_context)
BRENX_MEDIA_CALL(avcodec_get_hw_config)
BRENX_MEDIA_CALL(avcodec_open2)
BRENX_MEDIA_CALL(avcodec_parameters_from_context)
BRENX_MEDIA_CALL(avcodec_parameters_to_context)
BRENX_MEDIA_CALL(avcodec_receive_frame)
BRENX_MEDIA_CALL(avcodec_receive_packet)
BRENX_MEDIA_CALL(avcodec_send_frame)
BRENX_MEDIA_CALL(avcodec_send_packet)
BRENX_MEDIA_CALL(avfilter_get_by_name)
BRENX_MEDIA_CALL(avfilter_graph_alloc)
BRENX_MEDIA_CALL(avfilter_graph_config)
BRENX_MEDIA_CALL(avfilter_graph_create_filter)
BRENX_MEDIA_CALL(avfilter_graph_free)
BRENX_MEDIA_CALL(avfilter_graph_parse_ptr)
BRENX_MEDIA_CALL(avfilter_inout_alloc)
BRENX_MEDIA_CALL(avfilter_inout_free)
BRENX_MEDIA_CALL(avformat_alloc_context)
BRENX_MEDIA_CALL(avformat_alloc_output_context2)
BRENX_MEDIA_CALL(avformat_close_input)
BRENX_MEDIA_CALL(avformat_find_stream_info)
BRENX_MEDIA_CALL(avformat_free_context)
BRENX_MEDIA_CALL(avformat_new_stream)
BRENX_MEDIA_CALL(avformat_open_input)
BRENX_MEDIA_CALL(avformat_seek_file)
BRENX_MEDIA_CALL(avformat_write_header)
BRENX_MEDIA_CALL(avio_closep)
BRENX_MEDIA_CALL(avio_open)
BRENX_MEDIA_CALL(sws_freeContext)
BRENX_MEDIA_CALL(sws_getCachedContext)
BRENX_MEDIA_CALL(sws_getColorspaceDetails)
BRENX_MEDIA_CALL(sws_getContext)
BRENX_MEDIA_CALL(sws_scale)
BRENX_MEDIA_CALL(sws_setColorspaceDetails)
#undef BRENX_MEDIA_CALL
#pragma GCC diagnostic pop

}  // namespace brenx
