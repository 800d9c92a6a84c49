// The core of the Python Image class (zorvane.image.Image): its native state,
// the NumPy constructor `from_numpy_borrow`, the NumPy view `numpy()`, and the
// helpers through which image functions accept an Image or an ndarray and
// hand an Image result back.
#pragma once

#include <pybind11/pybind11.h>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "frame/args.hpp"
#include "frame/array_borrow.hpp"
#include "frame/backing.hpp"
#include "frame/borrow.hpp"
#include "mivra/image/types.hpp"
#include "frame/numpy_view.hpp"
#include "frame/pyerr.hpp"

namespace zorvane {

// Native state of one Image object. Pixels are height*width*channels
// elements, channels interleaved, C order, at backing.data().
struct PyImageApi {
  Backing backing;
  std::string mode;
  std::size_t height = 0;
  std::size_t width = 0;
  std::size_t channels = 0;
  const char* format = nullptr;  // "PNG", "JPEG", "TIFF", "WEBP" or none
  Dtype dtype = Dtype::U8;
  mivra::image::ColorSpace color_space = mivra::image::ColorSpace::Rgb;
  BorrowFlag borrow;

  PyImageApi(Backing b, std::string m, std::size_t h, std::size_t w, std::size_t c, const char* f, Dtype d,
             mivra::image::ColorSpace cs)
      : backing(std::move(b)), mode(std::move(m)), height(h), width(w), channels(c), format(f), dtype(d),
        color_space(cs) {}
  PyImageApi(PyImageApi&&) noexcept = default;
  PyImageApi& operator=(PyImageApi&&) noexcept = default;

  std::size_t nbytes() const { return height * width * channels * item_size(dtype); }
  bool readonly() const { return backing.readonly(); }

  // The cycle collector: borrowed pixels keep their Python owner alive (and,
  // for a buffer-protocol view, its exporter), and the owner may refer back
  // to the image. Clearing breaks such a cycle: the image first becomes
  // empty (0 x 0 over an owned buffer of its own), so it never points at
  // pixels it no longer keeps alive; then a DLPack deleter runs, then the
  // references go. An image in use by a running call is left as it is.
  int gc_traverse(visitproc visit, void* arg) const;
  void gc_clear();
  // False when none of the references gc_traverse visits is to an object of
  // a collected kind (owned pixels; a plain ndarray owner): the collector
  // cannot find a cycle through such an image, which then stays out of it.
  bool gc_may_cycle() const;
  // A DLPack managed tensor (and its deleter) may live in memory that another
  // object of the same cycle frees when the collector clears it (a producer
  // that keeps the tensor in an attribute): such an image is cleared before
  // the collector clears anything.
  void gc_finalize();
};

// Images are borrowed with SharedBorrow / ExclusiveBorrow (frame/borrow.hpp)
// on their state: SharedBorrow borrow(state);

// The host-required check of every host-only Image operation (ValueError
// "operation requires a host (CPU) image; ...").
inline void ensure_host(const PyImageApi& img) { img.backing.ensure_host(); }

// Pixel bytes of a host image (host-required ValueError otherwise), borrowed
// shared while the slice lives (borrow_pixels): ValueError "The given array
// is already borrowed" while another call writes them.
ArraySlice<std::uint8_t> raw_bytes(const PyImageApi& img);
// A shared borrow of a host image's pixel bytes (frame/array_borrow.hpp), for
// a kernel that reads them with the interpreter lock released: ValueError
// "The given array is already borrowed" while a call writes them as its
// `out=` (an array the image borrows, or the image's numpy() view).
inline ArrayBorrow borrow_pixels(const PyImageApi& img) {
  return ArrayBorrow::shared_bytes(img.backing.data(), img.nbytes());
}
// Samples of a uint8 host image: ValueError "expected a uint8 image, got {}"
// for another element type (tested first), then the host check; borrowed as
// raw_bytes.
ArraySlice<std::uint8_t> u8_elems(const PyImageApi& img);
// A deep copy of a host image into a new owned 64-byte-aligned buffer, with
// the same metadata (format included).
PyImageApi clone_handle(const PyImageApi& img);

// A typed view of the image's host pixels with C channels (the channel
// mismatch ImageError "Data length ({}) does not match the image size ({})"
// otherwise); read-only unless `writable`.
template <typename T, std::size_t C>
std::expected<mivra::image::Image<T, C>, mivra::image::ImageError> borrow_self(const PyImageApi& img,
                                                                                bool writable = false) {
  return borrow_image<T, C>(img.backing, img.height, img.width, img.channels, writable);
}

// Owned copy of an (H, W, C, ...) NumPy array of T (uint8, uint16, float32):
// OverflowError "array dimensions [H, W, C] are too large", ValueError "array
// dtype does not match the image dtype" when further dimensions are not 1,
// the AlignedBytes MemoryErrors; any strides. Mode and colour space as given.
template <typename T>
PyImageApi copy_numpy_into_owned(py::handle arr, mivra::image::ColorSpace color_space, std::string mode);
// copy_numpy_into_owned for uint8 with the mode defaulting to
// mode_from_channels(C, false); releases `arr` (deferred without the lock).
PyImageApi owned_from_numpy_u8(py::object arr, std::optional<std::string> mode,
                               mivra::image::ColorSpace color_space);
// A uint8 or uint16 (H, W, C) result array as a new owned state with the
// given mode or the default one (mode_from_channels), default colour space.
// A decoder's array that nothing else references gives up its aligned buffer
// (take_owned_buffer); any other array is copied.
PyImageApi wrap_array(py::object arr, std::optional<std::string> mode);
// An owned byte list holding a uint8 (height, width, channels) result, with
// the source's mode and colour space; ValueError "internal error: result
// buffer does not match its shape" when the length differs.
PyImageApi wrap_vec(const PyImageApi& source, std::span<const std::uint8_t> bytes, std::size_t height,
                    std::size_t width, std::size_t channels);
// owned_from_numpy_u8 with the source's colour space and mode text.
PyImageApi wrap_u8_result(const PyImageApi& source, py::object arr);

// Geometry bodies shared with the augmentations (each returns a new owned
// state; host-required ValueError first): `angle` degrees counter-clockwise
// (uint8 only; ValueError for a non-finite angle), rows reversed (vertical)
// or each row mirrored, and the width x height window at (x, y).
PyImageApi rotate_image(const PyImageApi& img, double angle);
PyImageApi flip_image(const PyImageApi& img, bool vertical);
PyImageApi crop_xywh(const PyImageApi& img, std::size_t x, std::size_t y, std::size_t width, std::size_t height);

// The sample-type gates of 8-bit-only operations, named by the Python method
// (`convert`, `resize`, ...): NotImplementedError for uint16, float32 and
// int32 images with the library's texts.
void require_u8(Dtype dtype, std::string_view name);
// The uint16 text of require_u8 as an error to raise.
[[noreturn]] void u16_imgproc_unsupported(std::string_view name);

// Default mode text: "L", "RGB", "RGBA", "I;16", ..., "5ch", "2chf".
std::string mode_for_dtype(Dtype dtype, std::size_t channels);
// "L"/"RGB"/"RGBA" or "{n}ch", with ";16" appended when `sixteen_bit`.
std::string mode_from_channels(std::size_t channels, bool sixteen_bit);
// "F"/"RGBf"/"RGBAf" or "{n}chf".
std::string mode_from_channels_f32(std::size_t channels);
// Gray for 1 channel, Rgba for 4, Rgb otherwise.
mivra::image::ColorSpace default_color_space(std::size_t channels);

// Builds the state of an Image from an array-like object: borrowing its
// memory when it is a C-contiguous, element-aligned NumPy array, copying into
// an owned buffer when `copy` is set or it is not.
PyImageApi from_numpy_borrow(py::handle obj, std::optional<std::string>&& mode,
                             std::optional<mivra::image::ColorSpace> color_space, bool copy);

// A new 64-byte-aligned owned copy of the `nbytes` bytes of the NumPy array
// `arr`, in C order, read in one pass whatever its strides (negative and
// unaligned ones included), under a shared borrow of its bytes (ValueError
// "The given array is already borrowed" while another call writes them).
// MemoryError as AlignedBytes.
AlignedBytes copy_into_aligned(py::handle arr, std::size_t nbytes);

// The class object zorvane.image.Image (created with the image submodule).
py::handle image_type();
// True for an Image or an instance of a subclass.
bool is_image(py::handle obj);
// The native state of an Image object; TypeError "'<type>' object is not an
// instance of 'Image'" for any other object.
PyImageApi& image_state(py::handle obj);
// A new Python Image object holding `state`.
py::object make_image(PyImageApi state);

// Image.numpy(): the borrowed NumPy array itself when the image borrows one,
// else a new (H, W, C) array over the pixels whose base object is the image.
py::object numpy_view_of(py::handle image_obj);
// The same for an image whose state the caller has already looked up.
py::object numpy_view_of(py::handle image_obj, const PyImageApi& img);

// For functions that accept an Image or an ndarray: an Image (or subclass)
// becomes the result of its numpy() method, a NumPy array is returned as it
// is, anything else raises TypeError "argument '{param}': '<type>' object is
// not an instance of 'ndarray'". The caller checks an Image's result with its
// typed conversion.
py::object host_view(py::handle obj, const char* param = "image");

// host_view plus the view's `dtype.name` (errors of that lookup propagate);
// what a subclass's numpy() returns must be an array, else TypeError
// "'<type>' object is not an instance of 'ndarray'".
std::pair<py::object, std::string> host_view_and_dtype(py::handle obj, const char* param = "image");

// ValueError "{name}: host path supports float32 only (got dtype={}); ..."
// unless `obj` (array or Image) holds float32 elements; host_view's TypeError
// for other objects.
void require_f32_host(py::handle obj, std::string_view name, const char* param = "image");

// Image in, Image out: when `input` is an Image, wraps `result` (an ndarray)
// as a new Image borrowing it (default mode and colour space); otherwise
// returns `result` unchanged. ImageArg::result applies it.
py::object wrap_result_like(py::handle input, py::object result);

// The image argument of a function that takes an Image (or subclass) or a
// NumPy array and runs a kernel on it with the interpreter lock released:
// the array the kernel reads, held for the call, its checked view, and the
// shared borrow of its bytes.
//
//   ImageArg src(a, 0);                         Image or any ndarray (host_view)
//   ImageArg src = ImageArg::typed(a, 0, NPY_UBYTE);   Image or uint8 3-D array
//   ImageArg src = ImageArg::array(a, 0, NPY_UBYTE);   uint8 3-D array only
//   src.require(NPY_FLOAT);                     the resolved object as float32 3-D
//   const auto view = src.view<float, 3>();     contiguity, alignment, channels;
//                                               borrowed until `src` goes
//   return src.result(std::move(out));          Image in, Image out
//
// A view's bytes stay borrowed shared (frame/array_borrow.hpp) until the
// argument is dropped: a writer holding them exclusively (an `out=` array of
// a call running in another thread) makes view() raise ValueError "The given
// array is already borrowed" instead of letting the kernel read mid-write.
class ImageArg {
 public:
  // Argument i: an Image is replaced by the result of its numpy() method (a
  // 2-D array seen with a channel axis), a NumPy array is taken as it is,
  // anything else is TypeError "argument '{name}': '<type>' object is not an
  // instance of 'ndarray'".
  ImageArg(const Args& a, std::size_t i);
  // The same for an object that is not a bound argument.
  explicit ImageArg(py::handle obj, const char* param = "image");
  // Argument i as a 3-D array of `typenum`: an Image's view through the typed
  // conversion (TypeError "'<type>' object is not an instance of
  // 'ndarray[<dtype>, 3D]'"), any other object through the argument
  // conversion, whose TypeError names the parameter.
  static ImageArg typed(const Args& a, std::size_t i, int typenum);
  // Argument i as a 3-D array of `typenum`, no Image accepted (the argument
  // conversion's TypeError names the parameter).
  static ImageArg array(const Args& a, std::size_t i, int typenum);
  // An array the caller resolved and checked itself.
  static ImageArg of_array(py::object array);

  ImageArg(ImageArg&&) noexcept = default;
  ImageArg& operator=(ImageArg&&) noexcept = default;

  // What an Image's numpy() returned must be a NumPy array: TypeError
  // "'<type>' object is not an instance of 'ndarray'".
  ImageArg& require_array();
  // The resolved object as a 3-D array of `typenum`, else the typed
  // conversion's TypeError, without the parameter's name; with `name_array`,
  // an array argument goes through the argument conversion, whose TypeError
  // names the parameter (an Image's view is still not named).
  ImageArg& require(int typenum, bool name_array = false);
  // The resolved array's `dtype.name` (errors of that lookup propagate); a
  // plain array of a built-in type answers without asking Python.
  std::string dtype_name() const;
  // True when the resolved object is a NumPy array of this element type in
  // native byte order (any number of dimensions).
  bool has_type(int typenum) const;

  py::handle array() const { return array_; }
  // The third dimension of the resolved array (1 for a 2-D array).
  std::size_t channels() const;
  // ValueError "expected {C} channels, got {n}" unless the array has C.
  void require_channels(std::size_t c) const;

  // The array as an Image<T, C> view, in this order: C-contiguity (ValueError
  // "{name} must be a C-contiguous array ..."), for elements wider than a
  // byte the alignment, the channel count; then the array's bytes are
  // borrowed shared until this argument goes. The view is read-only when the
  // array is.
  template <typename T, std::size_t C>
  mivra::image::Image<T, C> view(std::string_view name = "numpy array");

  // Image in, Image out: for an Image argument, `out` (an ndarray) wrapped as
  // a new Image that borrows it, with the default mode and colour space of
  // its element type and channels; for an array argument, `out` itself.
  py::object result(py::object out) const;

 private:
  ImageArg() = default;

  py::object array_;
  bool from_image_ = false;
  const Args* args_ = nullptr;  // the call's arguments, for the named conversion
  std::size_t index_ = 0;
  ArrayBorrow borrow_;  // taken by the first view()
};

// require_f32_host on a resolved image argument: what an Image's numpy()
// returned must be an array (TypeError otherwise), then the float32 check.
void require_f32_host(ImageArg& image, std::string_view name);

// "bilinear", "nearest", "bicubic", "lanczos" in any letter case, else
// ValueError "Invalid interpolation mode".
mivra::image::InterpolationMode parse_interpolation(py::handle text);
mivra::image::InterpolationMode parse_interpolation(const std::string& text);

// Class objects and conversions of the small value classes (image_classes.cpp).
py::object color_space_object(mivra::image::ColorSpace cs);
// `obj` as a ColorSpace member, else TypeError "'<type>' object is not an
// instance of 'ColorSpace'".
mivra::image::ColorSpace color_space_from(py::handle obj);
template <>
struct From<mivra::image::ColorSpace> {
  static mivra::image::ColorSpace convert(py::handle obj) { return color_space_from(obj); }
};
py::object pixel_format_object(mivra::image::PixelFormat pf);
py::object image_size_object(const mivra::image::ImageSize& size);

// Creates (once per process) and registers on `module`, in this order:
// ImageSize, PixelFormat, ImageLayout, Image, ColorSpace.
void register_image_classes(py::module_ module);

template <typename T, std::size_t C>
mivra::image::Image<T, C> ImageArg::view(std::string_view name) {
  require_c_contig_aligned<T>(array_, name);
  require_channels(C);
  PyArrayObject* a = as_pyarray(array_.ptr());
  const auto h = static_cast<std::size_t>(PyArray_DIM(a, 0));
  const auto w = static_cast<std::size_t>(PyArray_DIM(a, 1));
  const std::size_t len = h * w * C * sizeof(T);
  if (!borrow_) borrow_ = ArrayBorrow::shared_bytes(PyArray_DATA(a), len);
  auto img = mivra::image::Image<T, C>::from_resource(
      {w, h}, host_view_resource(PyArray_DATA(a), len, !PyArray_ISWRITEABLE(a)));
  if (!img) to_pyerr(img.error());
  return std::move(*img);
}

}  // namespace zorvane
