attribute highp vec3 orb_vertex;
attribute highp vec2 orb_texcoord;
uniform mediump mat4 modelviewprojectionMat;
varying highp vec3 v_position;
varying highp vec2 v_texcoord;

void main() {
    v_position = orb_vertex;
    v_texcoord = orb_texcoord;
    gl_Position = modelviewprojectionMat * vec4(orb_vertex, 1.0);
}
