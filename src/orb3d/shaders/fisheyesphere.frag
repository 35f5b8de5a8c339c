// Stitches the two lenses on the sphere, cross-fading across the seam.
uniform sampler2D orb_texture;
uniform float uDepurple;
uniform mat4 uTransformMat;
uniform float uBlendAngle;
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

vec4 sampleTexture(vec2 c) {
    return texture2D(orb_texture, c);
}

// The sphere's vertex (x, y, z) looks along the texture direction (x, -z, -y).
vec4 transformPosition(vec3 v) {
    return uTransformMat * vec4(v.x, -v.z, -v.y, 1.0);
}

void main() {
    vec4 p = transformPosition(v_position);
    float phi = p.x > 0.0 ? atan(sqrt(p.y * p.y + p.z * p.z), p.x) : atan(abs(p.y), p.x);
    phi = degrees(phi);
    float w = alphaNormalized(clamp((phi - (90.0 - uBlendAngle / 2.0)) / uBlendAngle, 0.0, 1.0));
    vec4 c1 = sampleTexture(v_texcoord);
    vec4 c2 = sampleTexture(v_blenduv);
    vec4 colour = c1 * w + c2 * (1.0 - w);
    colour.a = 1.0;
    gl_FragColor = uDepurple == 1.0 ? depurple(colour) : colour;
}
