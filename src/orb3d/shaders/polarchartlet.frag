// A picture laid as a disc around the nadir of the equirectangular plane; transparent outside it.
uniform sampler2D orb_texture;
uniform mat4 uTransformMat;
uniform mat4 uChartletTransformMat;
uniform float uPanoHeight;
uniform float uChartletWidth;
uniform float uChartletHeight;
uniform float uChartletAngle;
varying highp vec3 v_position;
varying highp vec2 v_texcoord;

const float PI = 3.14159265;

void main() {
    float h = uPanoHeight;
    float w = 2.0 * uPanoHeight;
    float phi = PI * (v_position.z / h + 0.5);
    float theta = 2.0 * PI * (v_position.x / w + 0.5);
    vec3 d = vec3(sin(phi) * cos(theta), sin(phi) * sin(theta), cos(phi));
    vec4 p = uChartletTransformMat * (uTransformMat * vec4(d, 1.0));
    float polar = atan(sqrt(p.x * p.x + p.y * p.y), p.z);
    float azimuth = atan(p.y, p.x) - PI / 2.0;
    if (azimuth < 0.0) azimuth += 2.0 * PI;
    if (azimuth < 0.0) azimuth += 2.0 * PI;
    float halfW = uChartletWidth / 2.0;
    float halfH = uChartletHeight / 2.0;
    float R = sqrt(halfW * halfW + halfH * halfH);
    float A = uChartletAngle / 180.0 * PI;
    float r = (PI - polar) / A * R;
    float u = (r * cos(azimuth) + halfW) / uChartletWidth;
    float v = (r * sin(azimuth) + halfH) / uChartletHeight;
    u = 1.0 - u;
    if (u < 0.0 || v < 0.0 || u > 1.0 || v > 1.0) {
        gl_FragColor = vec4(0.0, 0.0, 0.0, 0.0);
    } else {
        gl_FragColor = texture2D(orb_texture, vec2(u, v));
    }
}
