// cv_mkart <folder>: draws the viewer's own images and writes them as JPEG
// files under their logical names: "velm_logo" (the project logo, the word
// Corvane beside a dispersed-pulse sweep), "user_logo" (a radio dish badge)
// and "background" (a dark nebula with stars). Everything is procedural and
// seeded, so every build draws the same pictures.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <jpeglib.h>

#include "cv_cli.h"

namespace {

struct rgb {
    float r, g, b;
};

rgb operator*(rgb c, float k) { return {c.r * k, c.g * k, c.b * k}; }
rgb operator+(rgb a, rgb b) { return {a.r + b.r, a.g + b.g, a.b + b.b}; }
rgb mix(rgb a, rgb b, float t) { return a * (1 - t) + b * t; }

struct canvas {
    int w, h;
    std::vector<rgb> px;
    canvas(int width, int height) : w(width), h(height), px(size_t(width) * height, {0, 0, 0}) {}
    rgb& at(int x, int y) { return px[size_t(y) * w + x]; }
};

// Deterministic hash noise, so the pictures do not change between builds.
float hash2(int x, int y, int seed) {
    uint32_t n = uint32_t(x) * 374761393u + uint32_t(y) * 668265263u + uint32_t(seed) * 2246822519u;
    n = (n ^ (n >> 13)) * 1274126177u;
    return float((n ^ (n >> 16)) & 0xffffff) / float(0xffffff);
}

float smooth_noise(float x, float y, int seed) {
    int xi = int(std::floor(x)), yi = int(std::floor(y));
    float fx = x - xi, fy = y - yi;
    fx = fx * fx * (3 - 2 * fx);
    fy = fy * fy * (3 - 2 * fy);
    float a = hash2(xi, yi, seed), b = hash2(xi + 1, yi, seed);
    float c = hash2(xi, yi + 1, seed), d = hash2(xi + 1, yi + 1, seed);
    return (a * (1 - fx) + b * fx) * (1 - fy) + (c * (1 - fx) + d * fx) * fy;
}

float fractal_noise(float x, float y, int seed) {
    float sum = 0, amp = 0.5f;
    for (int o = 0; o < 5; ++o) {
        sum += amp * smooth_noise(x, y, seed + o);
        x *= 2.03f;
        y *= 2.03f;
        amp *= 0.5f;
    }
    return sum;
}

float seg_distance(float px, float py, float ax, float ay, float bx, float by) {
    float vx = bx - ax, vy = by - ay, wx = px - ax, wy = py - ay;
    float len2 = vx * vx + vy * vy;
    float t = len2 > 0 ? std::clamp((wx * vx + wy * vy) / len2, 0.0f, 1.0f) : 0.0f;
    float dx = wx - t * vx, dy = wy - t * vy;
    return std::sqrt(dx * dx + dy * dy);
}

using polyline = std::vector<std::pair<float, float>>;

// Strokes polylines with an anti-aliased core of half-width `half` and a
// soft glow around it, added to what the canvas holds.
void stroke(canvas& cv, const std::vector<polyline>& lines, float half, rgb core, rgb glow,
            float glow_radius) {
    for (int y = 0; y < cv.h; ++y)
        for (int x = 0; x < cv.w; ++x) {
            float d = 1e9f;
            for (const auto& l : lines)
                for (size_t i = 1; i < l.size(); ++i)
                    d = std::min(d, seg_distance(x + 0.5f, y + 0.5f, l[i - 1].first,
                                                 l[i - 1].second, l[i].first, l[i].second));
            if (d > half + glow_radius + 1) continue;
            float cover = std::clamp(half + 0.5f - d, 0.0f, 1.0f);
            float g = glow_radius > 0 ? std::exp(-d * d / (glow_radius * glow_radius * 0.35f)) : 0;
            rgb& p = cv.at(x, y);
            p = mix(p + glow * (0.6f * g), core, cover);
        }
}

polyline arc(float cx, float cy, float rx, float ry, float a0, float a1, int n = 40) {
    polyline p;
    for (int i = 0; i <= n; ++i) {
        float a = a0 + (a1 - a0) * i / n;
        p.push_back({cx + rx * std::cos(a), cy + ry * std::sin(a)});
    }
    return p;
}

// Letters in a unit box, y upwards.
std::vector<polyline> letter(char c) {
    const float pi = 3.14159265f;
    switch (c) {
    case 'C': return {arc(0.5f, 0.5f, 0.5f, 0.5f, 0.25f * pi, 1.75f * pi)};
    case 'O': return {arc(0.5f, 0.5f, 0.5f, 0.5f, 0, 2 * pi, 60)};
    case 'R': {
        polyline bowl = {{0, 0}, {0, 1}, {0.55f, 1}};
        polyline a = arc(0.55f, 0.75f, 0.3f, 0.25f, 0.5f * pi, -0.5f * pi, 20);
        bowl.insert(bowl.end(), a.begin(), a.end());
        bowl.push_back({0, 0.5f});
        return {bowl, {{0.45f, 0.5f}, {0.9f, 0}}};
    }
    case 'V': return {{{0, 1}, {0.5f, 0}, {1, 1}}};
    case 'A': return {{{0, 0}, {0.5f, 1}, {1, 0}}, {{0.22f, 0.38f}, {0.78f, 0.38f}}};
    case 'N': return {{{0, 0}, {0, 1}, {1, 0}, {1, 1}}};
    case 'E': return {{{0.85f, 1}, {0, 1}, {0, 0}, {0.85f, 0}}, {{0, 0.5f}, {0.65f, 0.5f}}};
    }
    return {};
}

bool write_jpeg(const canvas& cv, const std::string& path, int quality) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::fprintf(stderr, "cv_mkart: cannot write %s\n", path.c_str());
        return false;
    }
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, f);
    cinfo.image_width = JDIMENSION(cv.w);
    cinfo.image_height = JDIMENSION(cv.h);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<JSAMPLE> row(size_t(cv.w) * 3);
    for (int y = 0; y < cv.h; ++y) {
        for (int x = 0; x < cv.w; ++x) {
            rgb p = cv.px[size_t(y) * cv.w + x];
            row[size_t(x) * 3 + 0] = JSAMPLE(std::clamp(p.r, 0.0f, 1.0f) * 255 + 0.5f);
            row[size_t(x) * 3 + 1] = JSAMPLE(std::clamp(p.g, 0.0f, 1.0f) * 255 + 0.5f);
            row[size_t(x) * 3 + 2] = JSAMPLE(std::clamp(p.b, 0.0f, 1.0f) * 255 + 0.5f);
        }
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&cinfo, &r, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    bool ok = std::fflush(f) == 0;
    ok = std::fclose(f) == 0 && ok;
    return ok;
}

// Project logo: a dispersed pulse sweeping down the band on the left, the
// word on the right in a cyan-to-violet gradient, on black.
canvas project_logo() {
    canvas cv(512, 128);
    // The sweep: a pulse arriving later at lower frequencies, drawn as a
    // bright curve over faint channel lines.
    for (int ch = 0; ch < 12; ++ch) {
        float y = 14 + ch * 9.0f;
        stroke(cv, {{{8, y}, {104, y}}}, 0.4f, {0.08f, 0.10f, 0.16f}, {0, 0, 0}, 0);
    }
    polyline sweep;
    for (int i = 0; i <= 60; ++i) {
        float f = i / 60.0f;                   // 0 = top of the band
        float delay = 1.0f / std::pow(1.35f - f, 2.0f);
        sweep.push_back({14 + (delay - 0.55f) * 22.0f, 12 + f * 104});
    }
    stroke(cv, {sweep}, 2.2f, {1.0f, 0.95f, 0.7f}, {1.0f, 0.45f, 0.1f}, 9);

    const char* word = "CORVANE";
    const float x0 = 126, base = 100, cap = 72, width = 44, gap = 11;
    for (int i = 0; word[i]; ++i) {
        float lx = x0 + i * (width + gap);
        std::vector<polyline> l = letter(word[i]);
        for (auto& pl : l)
            for (auto& p : pl) p = {lx + p.first * width, base - p.second * cap};
        float t = i / 6.0f;
        rgb core = mix({0.45f, 0.95f, 1.0f}, {0.85f, 0.55f, 1.0f}, t);
        rgb glow = mix({0.0f, 0.45f, 0.9f}, {0.5f, 0.1f, 0.8f}, t);
        stroke(cv, l, 3.6f, core, glow, 10);
    }
    // An underline that fades out to the right.
    for (int x = 126; x < 504; ++x) {
        float k = 1 - float(x - 126) / 378;
        for (int y = 110; y < 113; ++y) cv.at(x, y) = cv.at(x, y) + rgb{0.2f, 0.5f, 0.8f} * k;
    }
    return cv;
}

// A filled ellipse rotated by `angle`, shaded from `light` at the upper
// left to `dark` at the lower right, with an anti-aliased edge.
void fill_ellipse(canvas& cv, float cx, float cy, float rx, float ry, float angle, rgb light,
                  rgb dark) {
    float c = std::cos(angle), s = std::sin(angle);
    for (int y = 0; y < cv.h; ++y)
        for (int x = 0; x < cv.w; ++x) {
            float dx = x + 0.5f - cx, dy = y + 0.5f - cy;
            float u = (dx * c + dy * s) / rx, v = (-dx * s + dy * c) / ry;
            float r = std::sqrt(u * u + v * v);
            float edge = (1 - r) * std::min(rx, ry);
            if (edge < -0.5f) continue;
            float cover = std::clamp(edge + 0.5f, 0.0f, 1.0f);
            float t = std::clamp(0.5f + 0.35f * (u + v), 0.0f, 1.0f);
            rgb& p = cv.at(x, y);
            p = mix(p, mix(light, dark, t), cover);
        }
}

// User logo: a radio dish under an incoming wave, in a round badge.
canvas user_logo() {
    canvas cv(256, 256);
    const float pi = 3.14159265f;
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) {
            float dx = x - 128.0f, dy = y - 128.0f, r = std::sqrt(dx * dx + dy * dy);
            if (r < 118) cv.at(x, y) = mix({0.06f, 0.14f, 0.34f}, {0.01f, 0.02f, 0.08f}, r / 118);
        }
    // Mount first, so the dish stands in front of it.
    stroke(cv, {{{122, 150}, {128, 196}}, {{96, 200}, {160, 200}}, {{104, 210}, {152, 210}}}, 4,
           {0.75f, 0.8f, 0.88f}, {0.2f, 0.4f, 0.8f}, 5);
    // The dish face, tilted towards the upper right, and its rim.
    const float cx = 116, cy = 128, rx = 66, ry = 30, tilt = -0.68f;
    fill_ellipse(cv, cx, cy, rx, ry, tilt, {0.92f, 0.96f, 1.0f}, {0.35f, 0.45f, 0.62f});
    polyline rim;
    for (int i = 0; i <= 80; ++i) {
        float a = 2 * pi * i / 80;
        float u = rx * std::cos(a), v = ry * std::sin(a);
        rim.push_back({cx + u * std::cos(tilt) - v * std::sin(tilt), cy + u * std::sin(tilt) + v * std::cos(tilt)});
    }
    stroke(cv, {rim}, 2.2f, {1.0f, 1.0f, 1.0f}, {0.3f, 0.6f, 1.0f}, 6);
    // Feed legs from the rim to the receiver at the focus.
    const float fx = 150, fy = 84;
    stroke(cv, {{{rim[10].first, rim[10].second}, {fx, fy}}, {{rim[50].first, rim[50].second}, {fx, fy}},
                {{cx, cy}, {fx, fy}}},
           1.6f, {0.85f, 0.9f, 0.95f}, {0, 0, 0}, 0);
    stroke(cv, {arc(fx, fy, 4, 4, 0, 2 * pi, 16)}, 3, {1.0f, 0.85f, 0.45f}, {1.0f, 0.5f, 0.1f}, 12);
    // The wave coming in from the sky.
    for (int i = 0; i < 3; ++i)
        stroke(cv, {arc(fx, fy, 20.0f + 13 * i, 20.0f + 13 * i, -0.62f * pi, -0.12f * pi, 24)}, 1.8f,
               {0.55f, 0.92f, 1.0f}, {0.1f, 0.4f, 0.8f}, 5);
    stroke(cv, {arc(128, 128, 118, 118, 0, 2 * pi, 120)}, 3, {0.55f, 0.8f, 1.0f}, {0.1f, 0.3f, 0.7f}, 8);
    return cv;
}

// Background: dark nebula clouds, a faint starburst and scattered stars.
canvas background() {
    canvas cv(512, 512);
    for (int y = 0; y < 512; ++y)
        for (int x = 0; x < 512; ++x) {
            float u = x / 512.0f, v = y / 512.0f;
            float dx = u - 0.5f, dy = v - 0.5f, r = std::sqrt(dx * dx + dy * dy);
            float n1 = fractal_noise(u * 5, v * 5, 11), n2 = fractal_noise(u * 4 + 7, v * 4 + 3, 29);
            float fade = std::clamp(1.0f - r * 1.7f, 0.0f, 1.0f);
            rgb c = rgb{0.02f, 0.02f, 0.06f};
            c = c + rgb{0.10f, 0.03f, 0.22f} * (std::pow(n1, 2.5f) * 2.2f * fade);
            c = c + rgb{0.02f, 0.12f, 0.22f} * (std::pow(n2, 3.0f) * 2.4f * fade);
            float angle = std::atan2(dy, dx);
            float rays = std::pow(std::fabs(std::cos(angle * 6)), 40.0f) * std::exp(-r * 6);
            c = c + rgb{0.35f, 0.30f, 0.45f} * (rays + std::exp(-r * r * 260) * 0.9f);
            float s = hash2(x, y, 5);
            if (s > 0.9985f) c = c + rgb{0.9f, 0.9f, 1.0f} * ((s - 0.9985f) / 0.0015f);
            cv.at(x, y) = c;
        }
    return cv;
}

const cli::program kProgram = {
    "cv_mkart", "Usage: cv_mkart FOLDER",
    "Draws the viewer's images into FOLDER as JPEG files under their logical\n"
    "names: velm_logo, user_logo and background.",
    {},
    "Exit status: 0 all three written; 1 an image could not be written;\n"
    "2 wrong arguments (no folder given).",
    true,
};

}  // namespace

int main(int argc, char** argv) {
    const cli::args a(kProgram, argc, argv);
    const std::string dir = a.single("folder");
    bool ok = write_jpeg(project_logo(), dir + "/velm_logo", 92);
    ok = write_jpeg(user_logo(), dir + "/user_logo", 92) && ok;
    ok = write_jpeg(background(), dir + "/background", 90) && ok;
    return ok ? 0 : 1;
}
