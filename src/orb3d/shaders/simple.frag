uniform sampler2D orb_texture;
uniform mediump float uDepurple;
varying highp vec2 v_texcoord;

vec4 depurple(vec4 src);

void main() {
    vec4 colour = texture2D(orb_texture, v_texcoord);
    gl_FragColor = uDepurple == 1.0 ? depurple(colour) : colour;
}
