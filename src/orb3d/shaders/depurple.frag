
// Reduces purple fringes: a strongly saturated blue-violet colour is pulled towards its green
// level in blue and red. Green and alpha are never changed.
vec4 depurple(vec4 src) {
    const float betaB = 0.2;
    const float betaR = 0.2;
    const float minPercent = 45.0;
    const float maxPercent = 85.0;
    const float purpleHueMinValue = 195.0;
    const float purpleHueMaxValue = 285.0;
    float diffHue = purpleHueMaxValue - purpleHueMinValue;
    float threshodMin = purpleHueMinValue + diffHue * minPercent / 100.0;
    float threshodMax = purpleHueMinValue + diffHue * maxPercent / 100.0;
    float B = src.b * 255.0;
    float G = src.g * 255.0;
    float R = src.r * 255.0;
    if (B > G + 25.0 && B > R) {
        float m = min(G, R);
        float hue = 60.0 * (R - G) / (B - m) + 240.0;
        float saturation = (B - m) / B;
        if (saturation < 0.3 || B < 80.0) return src;
        if (hue > threshodMin && hue < threshodMax) {
            src.b = (betaB * B + (1.0 - betaB) * G) / 255.0;
            src.r = (betaR * R + (1.0 - betaR) * G) / 255.0;
        }
    }
    return src;
}
