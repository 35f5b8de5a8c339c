// One lens unwarped onto its own plane; beyond half the clip angle from the lens axis the picture
// fades out (over 5 degrees when the clip angle leaves room for it), so the background shows.
uniform sampler2D orb_texture;
uniform float uDepurple;
uniform float uPlaneWidth;
uniform float uPlaneHeight;
uniform mat4 uRotMat;
uniform float uClipAngle;
uniform float uFov;
varying highp vec3 v_position;
varying highp vec2 v_texcoord;

const float PI = 3.14159265;

vec4 depurple(vec4 src);

void main() {
    vec4 colour = texture2D(orb_texture, v_texcoord);
    if (uDepurple == 1.0) colour = depurple(colour);
    float xi = v_position.x / uPlaneWidth + 0.5;
    float yi = v_position.z / uPlaneHeight + 0.5;
    float phi = PI * yi;
    float c = uFov / 180.0 * PI;
    float theta = (2.0 * PI - c) / 2.0 + c * xi;
    vec4 v = uRotMat * vec4(sin(phi) * cos(theta), sin(phi) * sin(theta), cos(phi), 1.0);
    float alpha = degrees(atan(sqrt(v.x * v.x + v.y * v.y), v.z));
    float b = 5.0;
    if (uClipAngle - 5.0 < 180.0) b = 0.0;
    if (alpha > uClipAngle / 2.0 - b) {
        colour.a = b == 0.0 ? 0.0 : max((uClipAngle / 2.0 - alpha) / b, 0.0);
    }
    gl_FragColor = colour;
}
