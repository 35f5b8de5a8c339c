// Re-projects an equirectangular texture onto the output plane, turned by uTransformMat.
uniform sampler2D orb_texture;
uniform float uDepurple;
uniform mat4 uTransformMat;
uniform float uPlaneWidth;
uniform float uPlaneHeight;
varying highp vec3 v_position;
varying highp vec2 v_texcoord;

const float PI = 3.14159265;

vec4 depurple(vec4 src);

vec3 planeDirection(vec3 pos, float w, float h) {
    float phi = PI * (pos.z / h + 0.5);
    float theta = 2.0 * PI * (pos.x / w + 0.5);
    return vec3(sin(phi) * cos(theta), sin(phi) * sin(theta), cos(phi));
}

void main() {
    vec3 d = planeDirection(v_position, uPlaneWidth, uPlaneHeight);
    vec4 p = uTransformMat * vec4(d, 1.0);
    float phi = atan(sqrt(p.x * p.x + p.y * p.y), p.z);
    float theta = mod(atan(p.y, p.x) + 2.0 * PI, 2.0 * PI);
    vec2 uv = vec2(clamp(theta / (2.0 * PI), 0.0, 1.0), clamp(1.0 - phi / PI, 0.0, 1.0));
    vec4 colour = texture2D(orb_texture, uv);
    gl_FragColor = uDepurple == 1.0 ? depurple(colour) : colour;
}
