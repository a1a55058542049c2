#include "host/image_decoder.h"

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "host/paths.h"

#if defined(_WIN32)
#include <wincodec.h>
#include <windows.h>
#else
#include <tiffio.h>

#include <cstdarg>
#endif

namespace host {

namespace {

// Larger than any icon or texture a module ships; bounds what a damaged
// header can make a 32-bit process allocate.
constexpr std::uint32_t max_side = 8192;
constexpr std::uint64_t max_pixels = 16u << 20;

bool size_supported(std::uint32_t width, std::uint32_t height) {
  return width > 0 && height > 0 && width <= max_side && height <= max_side &&
         std::uint64_t{width} * height <= max_pixels;
}

Error failure(const std::filesystem::path& path, const std::string& message) {
  return {path_text(path), 0, message};
}

std::string size_error(std::uint32_t width, std::uint32_t height) {
  return "unsupported image size " + std::to_string(width) + "x" + std::to_string(height);
}

#if defined(_WIN32)

// Holds one COM interface and releases it.
template <typename T>
class Com {
 public:
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() {
    if (p_) p_->Release();
  }
  T** out() { return &p_; }
  T* operator->() const { return p_; }
  T* get() const { return p_; }

 private:
  T* p_ = nullptr;
};

// COM for the duration of one decode, balanced on every path. A thread that
// already runs another apartment model keeps it; WIC works in either.
class ComApartment {
 public:
  ComApartment() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  ~ComApartment() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  bool usable() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }

 private:
  HRESULT hr_;
};

std::string hresult_text(const char* what, HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(hr));
  return std::string(what) + " (" + code + ")";
}

Result<Image> decode(const std::filesystem::path& path) {
  ComApartment com;
  if (!com.usable()) return failure(path, "COM could not be initialised");
  Com<IWICImagingFactory> factory;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IWICImagingFactory, reinterpret_cast<void**>(factory.out()));
  if (FAILED(hr)) return failure(path, hresult_text("no imaging component", hr));

  Com<IWICBitmapDecoder> decoder;
  std::wstring wide = path.wstring();
  hr = factory->CreateDecoderFromFilename(wide.c_str(), nullptr, GENERIC_READ,
                                          WICDecodeMetadataCacheOnDemand, decoder.out());
  if (FAILED(hr)) return failure(path, hresult_text("not a readable image", hr));
  Com<IWICBitmapFrameDecode> frame;
  hr = decoder->GetFrame(0, frame.out());
  if (FAILED(hr)) return failure(path, hresult_text("the image has no readable frame", hr));
  UINT width = 0, height = 0;
  hr = frame->GetSize(&width, &height);
  if (FAILED(hr)) return failure(path, hresult_text("the image size cannot be read", hr));
  if (!size_supported(width, height)) {
    return failure(path, size_error(width, height));
  }
  // Straight-alpha BGRA is the format every WIC decoder converts to.
  Com<IWICBitmapSource> converted;
  hr = WICConvertBitmapSource(GUID_WICPixelFormat32bppBGRA, frame.get(), converted.out());
  if (FAILED(hr)) return failure(path, hresult_text("the pixels cannot be converted", hr));

  Image image{static_cast<int>(width), static_cast<int>(height), {}};
  image.rgba.resize(std::size_t{width} * height * 4);
  hr = converted->CopyPixels(nullptr, width * 4, static_cast<UINT>(image.rgba.size()),
                             image.rgba.data());
  if (FAILED(hr)) return failure(path, hresult_text("the pixels cannot be read", hr));
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    std::swap(image.rgba[i], image.rgba[i + 2]);
  }
  return image;
}

#else

// libtiff's messages for one file, instead of its default of printing them.
struct TiffMessages {
  std::string first_error;
};

int on_tiff_error(TIFF*, void* user, const char*, const char* format, va_list args) {
  auto* messages = static_cast<TiffMessages*>(user);
  if (messages->first_error.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    messages->first_error = text;
  }
  return 1;  // handled: no global handler
}

int on_tiff_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

class TiffFile {
 public:
  explicit TiffFile(TIFF* tif) : tif_(tif) {}
  TiffFile(const TiffFile&) = delete;
  TiffFile& operator=(const TiffFile&) = delete;
  ~TiffFile() {
    if (tif_) TIFFClose(tif_);
  }
  TIFF* get() const { return tif_; }

 private:
  TIFF* tif_;
};

template <typename T>
T field(TIFF* tif, ttag_t tag, T fallback) {
  T value = fallback;
  return TIFFGetFieldDefaulted(tif, tag, &value) == 1 ? value : fallback;
}

// 8-bit RGB or straight-alpha RGBA in strips, top row first: the samples
// are the result as they stand. libtiff's general reader would premultiply
// straight alpha, which cannot be undone exactly.
bool is_plain_rgb(TIFF* tif) {
  if (TIFFIsTiled(tif)) return false;
  if (field<std::uint16_t>(tif, TIFFTAG_PHOTOMETRIC, 0) != PHOTOMETRIC_RGB) return false;
  if (field<std::uint16_t>(tif, TIFFTAG_BITSPERSAMPLE, 0) != 8) return false;
  if (field<std::uint16_t>(tif, TIFFTAG_PLANARCONFIG, 0) != PLANARCONFIG_CONTIG) return false;
  if (field<std::uint16_t>(tif, TIFFTAG_ORIENTATION, 0) != ORIENTATION_TOPLEFT) return false;
  std::uint16_t samples = field<std::uint16_t>(tif, TIFFTAG_SAMPLESPERPIXEL, 0);
  if (samples == 3) return true;
  if (samples != 4) return false;
  std::uint16_t extra_count = 0;
  std::uint16_t* extra = nullptr;
  if (TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra) != 1) return false;
  return extra_count == 1 && extra[0] == EXTRASAMPLE_UNASSALPHA;
}

bool read_plain_rgb(TIFF* tif, Image& image) {
  int samples = field<std::uint16_t>(tif, TIFFTAG_SAMPLESPERPIXEL, 0);
  tmsize_t line_size = TIFFScanlineSize(tif);
  if (line_size < static_cast<tmsize_t>(image.width) * samples) return false;
  std::vector<std::uint8_t> line(static_cast<std::size_t>(line_size));
  for (int y = 0; y < image.height; ++y) {
    if (TIFFReadScanline(tif, line.data(), static_cast<std::uint32_t>(y), 0) != 1) return false;
    std::uint8_t* out = &image.rgba[static_cast<std::size_t>(y) * image.width * 4];
    for (int x = 0; x < image.width; ++x) {
      const std::uint8_t* in = &line[static_cast<std::size_t>(x) * samples];
      out[0] = in[0];
      out[1] = in[1];
      out[2] = in[2];
      out[3] = samples == 4 ? in[3] : 255;
      out += 4;
    }
  }
  return true;
}

// Everything else through libtiff's general reader, whose pixels carry
// premultiplied alpha when the image has any.
bool read_general(TIFF* tif, Image& image, TiffMessages& messages) {
  char message[1024] = {};
  if (!TIFFRGBAImageOK(tif, message)) {
    messages.first_error = message;
    return false;
  }
  TIFFRGBAImage reader;
  if (!TIFFRGBAImageBegin(&reader, tif, 0, message)) {
    messages.first_error = message;
    return false;
  }
  reader.req_orientation = ORIENTATION_TOPLEFT;
  bool has_alpha = reader.alpha != 0;
  std::vector<std::uint32_t> raster(static_cast<std::size_t>(image.width) * image.height);
  int ok = TIFFRGBAImageGet(&reader, raster.data(), static_cast<std::uint32_t>(image.width),
                            static_cast<std::uint32_t>(image.height));
  TIFFRGBAImageEnd(&reader);
  if (!ok) return false;
  for (std::size_t i = 0; i < raster.size(); ++i) {
    std::uint32_t p = raster[i];
    unsigned a = has_alpha ? TIFFGetA(p) : 255;
    unsigned c[3] = {TIFFGetR(p), TIFFGetG(p), TIFFGetB(p)};
    std::uint8_t* out = &image.rgba[i * 4];
    for (int k = 0; k < 3; ++k) {
      unsigned v = c[k];
      if (a == 0) {
        v = 0;
      } else if (a < 255) {
        v = (v * 255 + a / 2) / a;
        if (v > 255) v = 255;
      }
      out[k] = static_cast<std::uint8_t>(v);
    }
    out[3] = static_cast<std::uint8_t>(a);
  }
  return true;
}

Result<Image> decode(const std::filesystem::path& path) {
  TiffMessages messages;
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (!options) return failure(path, "out of memory");
  TIFFOpenOptionsSetErrorHandlerExtR(options, on_tiff_error, &messages);
  TIFFOpenOptionsSetWarningHandlerExtR(options, on_tiff_warning, nullptr);
  TiffFile file(TIFFOpenExt(path.string().c_str(), "r", options));
  TIFFOpenOptionsFree(options);
  if (!file.get()) {
    return failure(path, "not a readable TIFF image" +
                             (messages.first_error.empty() ? "" : ": " + messages.first_error));
  }
  TIFF* tif = file.get();
  std::uint32_t width = field<std::uint32_t>(tif, TIFFTAG_IMAGEWIDTH, 0);
  std::uint32_t height = field<std::uint32_t>(tif, TIFFTAG_IMAGELENGTH, 0);
  if (!size_supported(width, height)) {
    return failure(path, size_error(width, height));
  }
  Image image{static_cast<int>(width), static_cast<int>(height), {}};
  image.rgba.resize(std::size_t{width} * height * 4);
  bool ok = is_plain_rgb(tif) ? read_plain_rgb(tif, image) : read_general(tif, image, messages);
  if (!ok) {
    return failure(path, "the pixels cannot be read" +
                             (messages.first_error.empty() ? "" : ": " + messages.first_error));
  }
  return image;
}

#endif

}  // namespace

namespace {

// Files above this are decoded each time they are loaded.
constexpr std::size_t max_kept_file_bytes = std::size_t{1} << 20;

// The bytes of a file of at most max_kept_file_bytes, or nothing.
std::optional<std::string> small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes;
  char piece[16384];
  while (in && bytes.size() <= max_kept_file_bytes) {
    in.read(piece, sizeof piece);
    bytes.append(piece, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad() || bytes.size() > max_kept_file_bytes) return std::nullopt;
  return bytes;
}

}  // namespace

Result<Image> decode_image_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return failure(path, "no such file");
  // A module loads the same icon at every load, and the decoder (libtiff,
  // or COM and the imaging component) is most of that: the last image
  // decoded on this thread is kept with its file's bytes and given again
  // for the same bytes.
  struct Decoded {
    std::string bytes;
    Image image;
  };
  thread_local std::optional<Decoded> last;
  std::optional<std::string> bytes = small_file(path);
  if (bytes && last && last->bytes == *bytes) return last->image;
  Result<Image> image = decode(path);
  // Kept only when the file held the same bytes after the decode as before.
  if (image && bytes && small_file(path) == bytes) {
    last.reset();
    last.emplace(Decoded{std::move(*bytes), *image});
  }
  return image;
}

}  // namespace host
