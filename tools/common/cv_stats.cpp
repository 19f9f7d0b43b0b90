/*
 * Computes gamma and normal tail probabilities as logarithms and turns a pulse power into an
 * equivalent number of sigmas. single_pulse_sigma takes the log tail from log_gamma_q and bisects
 * log_normal_tail until both agree. Staying in logs keeps strong pulses apart where the
 * probabilities themselves would underflow to 0.
 */
#include "cv_stats.h"

#include <algorithm>
#include <cmath>

#include "cv_state.h"

namespace stats {

double log_gamma_q(double a, double x) {
    // NaN and x <= 0 both end here with ln 1 = 0, before std::log sees them.
    if (!(x > 0)) return 0;
    const double lead = -x + a * std::log(x) - std::lgamma(a);
    if (x < a + 1) {
        // Series for P(a, x); Q = 1 - P.
        double sum = 1.0 / a, term = sum;
        for (int n = 1; n < 100000; n++) {
            term *= x / (a + n);
            sum += term;
            if (term < sum * 1e-16) break;
        }
        const double p = std::exp(lead) * sum;
        // Rounding can lift p to 1 or more, where log1p would give no finite result; exp(-745) is
        // about the smallest positive double.
        return p < 1 ? std::log1p(-p) : -745.0;
    }
    // Continued fraction for Q (modified Lentz), kept in log form so that
    // tails far below the smallest double stay finite.
    const double tiny = 1e-300;
    double b = x + 1 - a, c = 1 / tiny, d = 1 / b, h = d;
    for (int i = 1; i < 100000; i++) {
        const double an = -i * (i - a);
        b += 2;
        d = an * d + b;
        if (std::fabs(d) < tiny) d = tiny;
        c = b + an / c;
        if (std::fabs(c) < tiny) c = tiny;
        d = 1 / d;
        const double del = d * c;
        h *= del;
        if (std::fabs(del - 1) < 1e-15) break;
    }
    return lead + std::log(h);
}

double gamma_q(double a, double x) { return x > 0 ? std::exp(log_gamma_q(a, x)) : 1.0; }

double log_normal_tail(double z) {
    // erfc underflows to 0 at z near 38, so from 30 on the asymptotic series takes over.
    if (z < 30) return std::log(0.5 * std::erfc(z / std::sqrt(2.0)));
    const double z2 = z * z;
    return -0.5 * z2 - std::log(z * std::sqrt(2 * M_PI)) + std::log1p(-1 / z2 + 3 / (z2 * z2));
}

double single_pulse_sigma(double power, int scale) {
    if (std::isnan(power)) return 0;
    const double n = std::ldexp(1.0, std::clamp(scale, 0, MAX_COADD_LEVELS - 1));
    if (power == HUGE_VAL) return 1e4;
    const double lq = log_gamma_q(n, power);
    if (lq >= std::log(0.5)) {
        // At or below the median: mirror through the lower tail (as z < 0).
        const double lp = std::log1p(-std::min(std::exp(lq), 1.0));
        // At power <= 0, lq is 0 and lp is minus infinity, so the bisection runs to its bound and
        // returns -40.
        if (!(lp < std::log(0.5))) return 0;
        double lo = 0, hi = 40;
        for (int i = 0; i < 200; i++) {
            const double mid = 0.5 * (lo + hi);
            (log_normal_tail(mid) > lp ? lo : hi) = mid;
        }
        return -0.5 * (lo + hi);
    }
    // The tail falls as z grows, so a tail still above lq moves lo up. Power 10 at scale 0 has lq
    // = -10, giving about 3.91.
    double lo = 0, hi = 1e4;
    for (int i = 0; i < 200; i++) {
        const double mid = 0.5 * (lo + hi);
        (log_normal_tail(mid) > lq ? lo : hi) = mid;
    }
    return 0.5 * (lo + hi);
}

}  // namespace stats
