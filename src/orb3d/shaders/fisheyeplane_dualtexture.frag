// Stitches the two lenses onto the equirectangular plane from a frame held in two textures.
uniform sampler2D orb_texture;
uniform sampler2D orb_texture2;
uniform float uDepurple;
uniform mat4 uTransformMat;
uniform float uBlendAngle;
uniform float uPlaneWidth;
uniform float uPlaneHeight;
uniform float uSegmentType;
varying highp vec3 v_position;
varying highp vec2 v_texcoord;
varying highp vec2 v_blenduv;

const float PI = 3.14159265;

vec4 depurple(vec4 src);

// Seam weight: an S-curve through (0, 0), (0.5, 0.5) and (1, 1), symmetric about its midpoint.
float alphaNormalized(float t) {
    const float lamda = 5.2;
    const float a = 0.5;
    const float gamma = 1.0;
    float s;
    if (t <= 0.5) {
        s = a * pow(2.0 * t, lamda);
    } else {
        s = 1.0 - (1.0 - a) * pow(2.0 * (1.0 - t), lamda);
    }
    return pow(s, gamma);
}

// The frame is held as two textures: left and right halves (uSegmentType 1.0) or top and bottom.
vec4 sampleTexture(vec2 c) {
    if (uSegmentType == 1.0) {
        if (c.x < 0.5) return texture2D(orb_texture, vec2(2.0 * c.x, c.y));
        return texture2D(orb_texture2, vec2((c.x - 0.5) * 2.0, c.y));
    }
    if (c.y < 0.5) return texture2D(orb_texture, vec2(c.x, 2.0 * c.y));
    return texture2D(orb_texture2, vec2(c.x, (c.y - 0.5) * 2.0));
}

vec3 planeDirection(vec3 pos, float w, float h) {
    float phi = PI * (pos.z / h + 0.5);
    float theta = 2.0 * PI * (pos.x / w + 0.5);
    return vec3(sin(phi) * cos(theta), sin(phi) * sin(theta), cos(phi));
}

void main() {
    vec3 d = planeDirection(v_position, uPlaneWidth, uPlaneHeight);
    vec3 p = (uTransformMat * vec4(d, 1.0)).xyz;
    // Angle from the X axis (the second lens's side) where it counts, that is up to the seam.
    float phi = p.z > 0.0 ? atan(sqrt(p.y * p.y + p.z * p.z), p.x) : atan(abs(p.y), p.x);
    phi = degrees(phi);
    float w = alphaNormalized(clamp(((90.0 + uBlendAngle / 2.0) - phi) / uBlendAngle, 0.0, 1.0));
    vec4 c1 = sampleTexture(v_texcoord);
    vec4 c2 = sampleTexture(v_blenduv);
    vec4 colour = c2 * w + c1 * (1.0 - w);
    colour.a = 1.0;
    gl_FragColor = uDepurple == 1.0 ? depurple(colour) : colour;
}
