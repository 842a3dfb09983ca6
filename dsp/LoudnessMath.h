#pragma once

// Small pieces the loudness meter, the true-peak limiter and the loudness pass share: decibels
// both ways, and the two loops that run over every sample, vectorised by hand (without
// -ffast-math the compiler keeps float maxima and sums one at a time).

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lilt
{
inline float dbToGain (double db)
{
    return (float) std::pow (10.0, db / 20.0);
}

/** -inf for a gain of 0. */
inline double gainToDb (double gain)
{
    return gain > 0.0 ? 20.0 * std::log10 (gain) : -std::numeric_limits<double>::infinity();
}

/** The largest |x[i]| of x[0 .. n). */
inline float maxAbs (const float* x, int n) noexcept
{
    int i = 0;
    float m = 0.0f;
#if defined(__SSE2__)
    const __m128 sign = _mm_castsi128_ps (_mm_set1_epi32 (0x7fffffff));
    __m128 acc = _mm_setzero_ps();
    for (; i + 4 <= n; i += 4)
        acc = _mm_max_ps (acc, _mm_and_ps (_mm_loadu_ps (x + i), sign));
    float lanes[4];
    _mm_storeu_ps (lanes, acc);
    m = std::max (std::max (lanes[0], lanes[1]), std::max (lanes[2], lanes[3]));
#endif
    for (; i < n; ++i)
        m = std::max (m, std::abs (x[i]));
    return m;
}

/** The sum of x[i]^2 over x[0 .. n), in double. */
inline double sumOfSquares (const float* x, int n) noexcept
{
    int i = 0;
    double sum = 0.0;
#if defined(__SSE2__)
    __m128d acc0 = _mm_setzero_pd(), acc1 = _mm_setzero_pd();
    for (; i + 4 <= n; i += 4)
    {
        const __m128 v = _mm_loadu_ps (x + i);
        const __m128 sq = _mm_mul_ps (v, v);
        acc0 = _mm_add_pd (acc0, _mm_cvtps_pd (sq));
        acc1 = _mm_add_pd (acc1, _mm_cvtps_pd (_mm_movehl_ps (sq, sq)));
    }
    double lanes[2];
    _mm_storeu_pd (lanes, _mm_add_pd (acc0, acc1));
    sum = lanes[0] + lanes[1];
#endif
    for (; i < n; ++i)
        sum += (double) x[i] * x[i];
    return sum;
}
} // namespace lilt
